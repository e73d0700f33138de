#pragma once
// A control: a component with a place on screen, backed by one Qt widget.

#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "telwire/widgets/Component.h"
#include "telwire/widgets/Graphics.h"

namespace telwire {

/// How a control follows its parent: not at all, filling the parent's client area, or along
/// its bottom edge at its own height (the client-aligned controls then fill what is left).
enum TAlign { alNone, alClient, alBottom };

/// A visible control: position and size in pixels within its parent, visibility, enablement,
/// font, and (for controls that take the focus) a place in its parent's tab order.
class TControl : public TComponent {
 public:
  ~TControl() override;

  /// The Qt widget behind the control (for the layer itself and for tests that drive it).
  QWidget* Widget() const { return widget_; }

  /// Places the control within parent (nullptr: nowhere); a focusable control joins the end
  /// of parent's tab order.
  void SetParent(TControl* parent);
  TControl* Parent() const { return parent_; }

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  /// Moves and sizes the control within its parent.
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);

  TAlign Align() const { return align_; }
  /// alClient: the control fills its parent's client area and follows it when it is resized;
  /// alBottom: it spans the bottom of that area, keeping its height, while it is visible.
  void SetAlign(TAlign align);

  /// The control's font: the designed "MS Sans Serif" at 11 pixels until it is given its own.
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);

  /// The position in the parent's tab order (from 0); -1 for a control that takes no focus.
  int TabOrder() const;
  /// Moves the control to that position of its parent's tab order, shifting the others.
  void SetTabOrder(int order);

 protected:
  /// Takes the widget (not yet parented); focusable controls have a place in the tab order.
  TControl(TComponent* owner, QWidget* widget, bool focusable);
  /// The widget that holds this control's children.
  virtual QWidget* ClientWidget() const { return widget_; }
  /// Called after the font changed (labels size themselves anew).
  virtual void FontChanged() {}
  /// Resizes the children aligned to the client area.
  void AlignChildren();

 private:
  void ApplyTabOrder();

  QPointer<QWidget> widget_;
  TControl* parent_ = nullptr;
  std::vector<TControl*> children_;
  std::vector<TControl*> tabList_;
  TFont font_;
  TAlign align_ = alNone;
  bool focusable_;
  bool visible_ = true;
};

}  // namespace telwire
