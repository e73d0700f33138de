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
};

/// The interaction in use.
ModalInteraction& Interaction();
/// Installs an interaction (not owned; nullptr: the real dialogs again) and gives the one
/// that was in use before.
ModalInteraction* SetInteraction(ModalInteraction* interaction);

/// Shows the plain message dialog titled with the application title.
void ShowMessage(const std::string& text);

}  // namespace telwire
