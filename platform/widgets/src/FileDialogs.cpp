/*
 * Runs the open and save dialogs through the current Interaction on a copy of the file name, so
 * that a cancelled dialog leaves FileName as it was.
 */
#include "telwire/widgets/FileDialogs.h"

#include "telwire/widgets/Interaction.h"

namespace telwire {

namespace {
bool RunFileDialog(FileDialogKind kind, std::string& fileName) {
  std::string chosen = fileName;
  if (!Interaction().FileDialog(kind, chosen)) return false;
  fileName = chosen;
  return true;
}
}  // namespace

bool TOpenDialog::Execute() { return RunFileDialog(FileDialogKind::Open, FileName); }
bool TSaveDialog::Execute() { return RunFileDialog(FileDialogKind::Save, FileName); }

}  // namespace telwire
