#pragma once
// The page control and its tab sheets.

#include <string>
#include <vector>

#include "telwire/widgets/Control.h"

class QTabWidget;

namespace telwire {

class TTabSheet;

/// A set of pages, one shown at a time, chosen by their tabs.
class TPageControl : public TControl {
 public:
  explicit TPageControl(TComponent* owner);
  ~TPageControl() override;

  /// The page shown; nullptr when there is none.
  TTabSheet* ActivePage() const;
  void SetActivePage(TTabSheet* page);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  /// Page index (from 0), in the order of the tabs; nullptr when out of range.
  TTabSheet* Page(int index) const;
  /// Places a control of this page control's at the right end of the row of tabs, no taller
  /// than the tabs: it moves no page and none of their controls.
  void SetCornerControl(TControl* control);

 private:
  friend class TTabSheet;
  QTabWidget* Tabs() const;
  void Insert(TTabSheet* page);
  void Remove(TTabSheet* page);
  std::vector<TTabSheet*> pages_;
};

/// One page of a page control, holding that page's controls.
class TTabSheet : public TControl {
 public:
  explicit TTabSheet(TComponent* owner);
  ~TTabSheet() override;

  /// Adds the page as the last tab of the page control.
  void SetPageControl(TPageControl* pageControl);
  TPageControl* PageControl() const { return pageControl_; }
  std::string Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

 private:
  friend class TPageControl;
  TPageControl* pageControl_ = nullptr;
  std::string caption_;
};

}  // namespace telwire
