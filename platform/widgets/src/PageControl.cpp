#include "telwire/widgets/PageControl.h"

#include <QHBoxLayout>
#include <QTabWidget>
#include <algorithm>

#include "Latin1.h"

namespace telwire {

TPageControl::TPageControl(TComponent* owner) : TControl(owner, new QTabWidget, true) {}

TPageControl::~TPageControl() {
  DestroyComponents();
  for (TTabSheet* page : pages_) page->pageControl_ = nullptr;
}

QTabWidget* TPageControl::Tabs() const { return static_cast<QTabWidget*>(Widget()); }

TTabSheet* TPageControl::ActivePage() const {
  const int index = Tabs()->currentIndex();
  return index < 0 ? nullptr : Page(index);
}

void TPageControl::SetActivePage(TTabSheet* page) {
  if (page && page->pageControl_ == this) Tabs()->setCurrentWidget(page->Widget());
}

TTabSheet* TPageControl::Page(int index) const {
  if (index < 0 || index >= PageCount()) return nullptr;
  return pages_[static_cast<std::size_t>(index)];
}

void TPageControl::SetCornerControl(TControl* control) {
  // The tab widget holds a corner of its own, the control inside: the tab widget keeps no
  // pointer to the control's widget, which may be destroyed first.
  auto* corner = new QWidget(Tabs());
  auto* layout = new QHBoxLayout(corner);
  layout->setContentsMargins(0, 0, 4, 0);
  layout->addWidget(control->Widget());
  Tabs()->setCornerWidget(corner, Qt::TopRightCorner);
  corner->show();
  control->Widget()->setVisible(control->Visible());  // taking it in hid it
}

void TPageControl::Insert(TTabSheet* page) {
  pages_.push_back(page);
  Tabs()->addTab(page->Widget(), ToQString(page->caption_));
}

void TPageControl::Remove(TTabSheet* page) {
  std::erase(pages_, page);
  const int index = Tabs()->indexOf(page->Widget());
  if (index >= 0) Tabs()->removeTab(index);
}

TTabSheet::TTabSheet(TComponent* owner) : TControl(owner, new QWidget, false) {
  // A page shows the form's colour: left to the tab widget, it shows the style's near-white
  // pane, against which the light edges of a lowered bevel vanish.
  Widget()->setAutoFillBackground(true);
}

TTabSheet::~TTabSheet() {
  DestroyComponents();
  if (pageControl_) pageControl_->Remove(this);
}

void TTabSheet::SetPageControl(TPageControl* pageControl) {
  if (pageControl_) pageControl_->Remove(this);
  pageControl_ = pageControl;
  SetParent(pageControl);  // the tab widget then takes the page into its stack
  if (pageControl_) pageControl_->Insert(this);
}

void TTabSheet::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (!pageControl_) return;
  const int index = pageControl_->Tabs()->indexOf(Widget());
  if (index >= 0) pageControl_->Tabs()->setTabText(index, ToQString(caption));
}

}  // namespace telwire
