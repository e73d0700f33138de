#pragma once
// The modal interaction of the widget tests: it records every dialog the window asks for and
// answers at once, so a test never waits on a modal dialog.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "telwire/widgets/Interaction.h"
#include "telwire/widgets/Screen.h"

namespace telwire::test {

/// One dialog as it was asked for, with the cursor showing at that moment.
struct ShownDialog {
  enum Kind { ErrorBox, Message, OpenFile, SaveFile, Password } kind;
  std::string title;
  std::string text;  // the file name proposed, for the file dialogs; the prompt of a password
  TCursor cursor;
  bool overrideCursor;  // whether the platform showed an override cursor (the hourglass)
};

/// Installed while it lives. File dialogs take their answers from FileAnswers in order (a
/// file name, or nullopt for cancel), password dialogs theirs from PasswordAnswers; with none
/// left they are cancelled.
class ScriptedInteraction : public ModalInteraction {
 public:
  ScriptedInteraction();
  ~ScriptedInteraction() override;

  void ErrorBox(const std::string& title, const std::string& text) override;
  void MessageDialog(const std::string& title, const std::string& text) override;
  bool FileDialog(FileDialogKind kind, std::string& fileName) override;
  bool PasswordDialog(const std::string& title, const std::string& prompt,
                      std::string& password) override;

  /// The texts of the error boxes shown so far.
  std::vector<std::string> Errors() const;
  /// The texts of the plain message dialogs shown so far.
  std::vector<std::string> Messages() const;

  std::vector<ShownDialog> shown;
  std::deque<std::optional<std::string>> FileAnswers;
  std::deque<std::optional<std::string>> PasswordAnswers;

 private:
  void Record(ShownDialog::Kind kind, const std::string& title, const std::string& text);
  static bool Answer(std::deque<std::optional<std::string>>& answers, std::string& text);
  ModalInteraction* previous_;
};

}  // namespace telwire::test
