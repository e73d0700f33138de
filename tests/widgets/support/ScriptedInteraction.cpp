/*
 * Stands in for the user at modal dialogs. Each request is first recorded together with the cursor
 * state of that moment; file and password requests then take the next answer from their own queue,
 * while error and message boxes simply return. Tests fill the queues before the action and read
 * the records after it.
 */
#include "ScriptedInteraction.h"

#include <QGuiApplication>

namespace telwire::test {

// SetInteraction hands back the one it replaces, which the destructor reinstates; nested instances
// must therefore end in reverse order.
ScriptedInteraction::ScriptedInteraction() : previous_(SetInteraction(this)) {}
ScriptedInteraction::~ScriptedInteraction() { SetInteraction(previous_); }

void ScriptedInteraction::Record(ShownDialog::Kind kind, const std::string& title,
                                 const std::string& text) {
  shown.push_back(
      {kind, title, text, Screen().Cursor(), QGuiApplication::overrideCursor() != nullptr});
}

void ScriptedInteraction::ErrorBox(const std::string& title, const std::string& text) {
  Record(ShownDialog::ErrorBox, title, text);
}

void ScriptedInteraction::MessageDialog(const std::string& title, const std::string& text) {
  Record(ShownDialog::Message, title, text);
}

bool ScriptedInteraction::FileDialog(FileDialogKind kind, std::string& fileName) {
  // Recorded before the answer overwrites fileName, so the record holds the name proposed.
  Record(kind == FileDialogKind::Open ? ShownDialog::OpenFile : ShownDialog::SaveFile, "",
         fileName);
  return Answer(FileAnswers, fileName);
}

bool ScriptedInteraction::PasswordDialog(const std::string& title, const std::string& prompt,
                                         std::string& password) {
  Record(ShownDialog::Password, title, prompt);
  return Answer(PasswordAnswers, password);
}

bool ScriptedInteraction::Answer(std::deque<std::optional<std::string>>& answers,
                                 std::string& text) {
  if (answers.empty()) return false;
  const std::optional<std::string> answer = answers.front();
  answers.pop_front();
  // A cancel uses up its entry and leaves the caller's text as it was.
  if (!answer) return false;
  text = *answer;
  return true;
}

std::vector<std::string> ScriptedInteraction::Errors() const {
  std::vector<std::string> texts;
  for (const auto& dialog : shown)
    if (dialog.kind == ShownDialog::ErrorBox) texts.push_back(dialog.text);
  return texts;
}

std::vector<std::string> ScriptedInteraction::Messages() const {
  std::vector<std::string> texts;
  for (const auto& dialog : shown)
    if (dialog.kind == ShownDialog::Message) texts.push_back(dialog.text);
  return texts;
}

}  // namespace telwire::test
