#include "telwire/widgets/Interaction.h"

#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "Latin1.h"
#include "telwire/widgets/Application.h"

namespace telwire {

namespace {

// A message box modal to the whole application, with one OK button.
void ShowBox(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
  QMessageBox box(icon, ToQString(title), ToQString(text), QMessageBox::Ok);
  // A server's reply such as "501 Syntax: RCPT TO: <address>" is shown as it is, never as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The real dialogs of the platform, each modal to the whole application.
class QtInteraction : public ModalInteraction {
 public:
  void ErrorBox(const std::string& title, const std::string& text) override {
    ShowBox(QMessageBox::Critical, title, text);
  }

  void MessageDialog(const std::string& title, const std::string& text) override {
    ShowBox(QMessageBox::NoIcon, title, text);
  }

  bool FileDialog(FileDialogKind kind, std::string& fileName) override {
    QFileDialog dialog;
    if (kind == FileDialogKind::Open) {
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      dialog.setFileMode(QFileDialog::AnyFile);  // the chosen file need not exist
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setOption(QFileDialog::DontConfirmOverwrite);
    }
    // File names are the file system's bytes, not Latin-1 texts.
    if (!fileName.empty()) dialog.selectFile(QFile::decodeName(fileName.c_str()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QByteArray name = QFile::encodeName(dialog.selectedFiles().first());
    fileName.assign(name.constData(), static_cast<std::size_t>(name.size()));
    return true;
  }

  bool PasswordDialog(const std::string& title, const std::string& prompt,
                      std::string& password) override {
    QInputDialog dialog;
    dialog.setWindowTitle(ToQString(title));
    dialog.setLabelText(ToQString(prompt));
    dialog.setTextEchoMode(QLineEdit::NoEcho);
    if (dialog.exec() != QDialog::Accepted) return false;
    password = FromQString(dialog.textValue());
    return true;
  }
};

QtInteraction realInteraction;
ModalInteraction* current = &realInteraction;

}  // namespace

bool ModalInteraction::PasswordDialog(const std::string&, const std::string&, std::string&) {
  return false;
}

ModalInteraction& Interaction() { return *current; }

ModalInteraction* SetInteraction(ModalInteraction* interaction) {
  ModalInteraction* previous = current;
  current = interaction ? interaction : &realInteraction;
  return previous;
}

void ShowMessage(const std::string& text) {
  Interaction().MessageDialog(Application().Title(), text);
}

bool InputPassword(const std::string& prompt, std::string& password) {
  return Interaction().PasswordDialog(Application().Title(), prompt, password);
}

}  // namespace telwire
