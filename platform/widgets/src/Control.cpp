/*
 * Ties a component to a Qt widget and keeps the parent's side of the relation: the children in
 * placing order and the focusable ones in tab order. SetParent enters a control in both lists, and
 * the destructor takes it out again. Visibility and alignment are remembered here, and changes to
 * them make the parent lay out its children anew.
 */
#include "telwire/widgets/Control.h"

#include <algorithm>

namespace telwire {

TControl::TControl(TComponent* owner, QWidget* widget, bool focusable)
    : TComponent(owner), widget_(widget), focusable_(focusable) {
  widget_->setFocusPolicy(focusable ? Qt::StrongFocus : Qt::NoFocus);
  widget_->setFont(ToQFont(font_));
}

TControl::~TControl() {
  // Owned components go first, while the widget and the lists they unhook themselves from still
  // exist; the base destructor would come too late for that.
  DestroyComponents();
  // Children with another owner outlive this control and must not reach for its lists later.
  for (TControl* child : children_) child->parent_ = nullptr;
  if (parent_) {
    std::erase(parent_->children_, this);
    std::erase(parent_->tabList_, this);
  }
  delete widget_.data();  // null when a parent widget already took it along
}

void TControl::SetParent(TControl* parent) {
  if (parent_) {
    std::erase(parent_->children_, this);
    std::erase(parent_->tabList_, this);
  }
  parent_ = parent;
  widget_->setParent(parent_ ? parent_->ClientWidget() : nullptr);
  if (!parent_) return;
  parent_->children_.push_back(this);
  if (focusable_) {
    parent_->tabList_.push_back(this);
    parent_->ApplyTabOrder();
  }
  // Qt hides a widget when its parent changes, so the remembered visibility is applied again.
  widget_->setVisible(visible_);
  if (align_ == alClient) parent_->AlignChildren();
}

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

void TControl::SetBounds(int left, int top, int width, int height) {
  widget_->setGeometry(left, top, width, height);
}

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  // Without a parent the widget would show as a window of its own; the wish is kept until
  // SetParent applies it.
  if (!parent_) return;
  widget_->setVisible(visible);
  if (align_ != alNone) parent_->AlignChildren();
}

bool TControl::Enabled() const { return widget_->isEnabled(); }
void TControl::SetEnabled(bool enabled) { widget_->setEnabled(enabled); }

void TControl::SetAlign(TAlign align) {
  align_ = align;
  if (parent_) parent_->AlignChildren();
}

void TControl::AlignChildren() {
  // The bottom-aligned controls take their strips first, at their own heights, the first
  // placed lowest; the client-aligned ones share what is left.
  const QRect whole = ClientWidget()->rect();
  // In a client area 200 high, bottom-aligned children of 20 and then 30 land at 180 and 150, and
  // client-aligned ones get the 150 above.
  int bottom = whole.height();
  for (TControl* child : children_) {
    if (child->align_ != alBottom || !child->visible_) continue;
    bottom -= child->widget_->height();
    child->widget_->setGeometry(0, bottom, whole.width(), child->widget_->height());
  }
  const QRect area(0, 0, whole.width(), std::max(0, bottom));
  for (TControl* child : children_)
    if (child->align_ == alClient) child->widget_->setGeometry(area);
}

void TControl::SetFont(const TFont& font) {
  font_ = font;
  widget_->setFont(ToQFont(font));
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::WindowText, ToQColor(font.Color));
  palette.setColor(QPalette::Text, ToQColor(font.Color));
  widget_->setPalette(palette);
  // Comes last, so that an override measures with the new font.
  FontChanged();
}

int TControl::TabOrder() const {
  if (!parent_ || !focusable_) return -1;
  const auto& list = parent_->tabList_;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TControl::SetTabOrder(int order) {
  if (!parent_ || !focusable_) return;
  auto& list = parent_->tabList_;
  // Taken out before the clamp, so the order counts among the others: in A, B, C, moving A to 2 or
  // to 9 gives B, C, A.
  std::erase(list, this);
  const auto position =
      static_cast<std::size_t>(std::clamp<int>(order, 0, static_cast<int>(list.size())));
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), this);
  parent_->ApplyTabOrder();
}

void TControl::ApplyTabOrder() {
  for (std::size_t i = 1; i < tabList_.size(); ++i)
    QWidget::setTabOrder(tabList_[i - 1]->widget_, tabList_[i]->widget_);
}

}  // namespace telwire
