#pragma once
// Every modal interaction of the window goes through one replaceable interface: the real one
// shows Qt dialogs, tests install a scripted one that records and answers at once.

#include <string>

namespace telwire {

/// Which file dialog is asked for.
enum class FileDialogKind { Open, Save };

class ModalInteraction {
 public:
  virtual ~ModalInteraction() = default;
  /// The error box: the text, the stop icon, one OK button; returns when it is closed.
  virtual void ErrorBox(const std::string& title, const std::string& text) = 0;
  /// The plain message dialog: the text, no icon, one "OK" button, centred on the screen.
  virtual void MessageDialog(const std::string& title, const std::string& text) = 0;
  /// A file dialog proposing fileName; false when cancelled, else true with fileName set.
  virtual bool FileDialog(FileDialogKind kind, std::string& fileName) = 0;
  /// A small dialog asking for a password, what is typed not shown; false when cancelled, else
  /// true with password set. An interaction that has no such dialog cancels it.
  virtual bool PasswordDialog(const std::string& title, const std::string& prompt,
                              std::string& password);
};

/// The interaction in use.
ModalInteraction& Interaction();
/// Installs an interaction (not owned; nullptr: the real dialogs again) and gives the one
/// that was in use before.
ModalInteraction* SetInteraction(ModalInteraction* interaction);

/// Shows the plain message dialog titled with the application title.
void ShowMessage(const std::string& text);
/// Asks for a password in the password dialog titled with the application title; false when
/// the user cancels.
bool InputPassword(const std::string& prompt, std::string& password);

}  // namespace telwire
