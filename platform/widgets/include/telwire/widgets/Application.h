#pragma once
// The application object: start-up, the main form, the message loop, the one dispatcher of
// events and the display of exceptions that leave a handler.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "telwire/widgets/Component.h"

class QApplication;

namespace telwire {

class TForm;

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  /// Starts the platform's window system and takes the title from the program's file name.
  void Initialize(int& argc, char** argv);
  /// Creates a form owned by the application; the first one becomes the main form.
  template <class Form>
  void CreateForm(Form*& form) {
    form = new Form(this);
    if (!mainForm_) mainForm_ = form;
  }
  /// Shows the main form, runs the message loop until the application is told to end, then
  /// destroys the forms and shuts the window system down.
  void Run();
  /// Tells the message loop to end.
  void Terminate();
  /// Destroys the forms and the window system (Run does it when its loop ends).
  void Shutdown();

  TForm* MainForm() const { return mainForm_; }
  const std::string& Title() const { return title_; }

  /// Runs an event handler. What it throws is shown in the error box, unless the event was
  /// raised by a change inside RaiseEvent: then it comes out of RaiseEvent. Nothing escapes.
  void Dispatch(const std::function<void()>& handler) noexcept;
  /// Makes a change (such as ticking a check box) whose events run their handlers at once;
  /// throws what those handlers throw, as if they had been called directly.
  void RaiseEvent(const std::function<void()>& change);
  /// Shows an exception in the error box: the full-stop rule, the stop icon, one OK button.
  void ShowException(std::exception_ptr exception);

 private:
  std::unique_ptr<QApplication> qt_;
  TForm* mainForm_ = nullptr;
  std::string title_;
  bool holdExceptions_ = false;
  std::exception_ptr pending_;
};

/// The one application object.
TApplication& Application();

/// The application title of a program file: its name without directory and without anything
/// from its first ".", every letter after the first in lower case.
std::string ApplicationTitle(const std::string& programFile);

/// The text the error box shows for a message: a full stop appended when the last character
/// sorts after "." (a letter, a digit); unchanged when empty or ending in ".", " ", "!", ")".
std::string WithFullStop(const std::string& message);

}  // namespace telwire
