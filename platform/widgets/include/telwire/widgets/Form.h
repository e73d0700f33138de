#pragma once
// The form: a top-level window holding controls.

#include <string>

#include "telwire/widgets/Control.h"

namespace telwire {

/// What happens to a form being closed: nothing (the close is refused), hidden, or freed.
enum TCloseAction { caNone, caHide, caFree };
/// The close event: the form and the action proposed, which the handler may change.
using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;

/// A top-level window. Closing the application's main form ends the application.
class TForm : public TControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  /// Moves the window to left, top of the screen.
  void SetPosition(int left, int top);
  /// Sizes the window so that its client area is width x height.
  void SetClientSize(int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;
  /// The background colour of the client area.
  void SetColor(TColor color);

  void Show();
  /// Asks the form to close: runs OnClose, then hides it unless the action became caNone.
  void Close();

  /// Raised when the form is about to close, with the action proposed (caHide).
  TCloseEvent OnClose;

 private:
  friend class FormWindow;
  void Closing(bool& accept);
};

}  // namespace telwire
