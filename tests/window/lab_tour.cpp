// A tour of the lab: presses each tab's button with the window's fields as they stand, as a
// new user would, and saves a PNG of each tab after its action; then does it all again with
// the dialogue pane open, each tab's PNG then named with "-dialogue", and with the secure
// form of each server field ("-dialogue" PNGs of smtps, ftps and pop3s). Run inside the lab
// (scripts/run --tour DIRECTORY); exits 1 if any action showed an error box.
//   lab_tour DIRECTORY UPLOAD_FILE
#include <QAbstractScrollArea>
#include <QApplication>
#include <QPixmap>
#include <QScrollBar>
#include <QTextEdit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedInteraction.h"
#include "Unit1.h"
#include "UserInput.h"

namespace {

using telwire::test::Click;

void Shoot(telwire::TForm1& form, telwire::TTabSheet* page, const std::string& file) {
  form.PageControl1->SetActivePage(page);
  QApplication::processEvents();
  form.Widget()->grab().save(QString::fromStdString(file));
  std::printf("lab tour: %s\n", file.c_str());
}

// The same with the dialogue pane's first lines in view (the connect and the TLS handshake).
void ShootFromTop(telwire::TForm1& form, telwire::TTabSheet* page, const std::string& file) {
  static_cast<QAbstractScrollArea*>(form.DialoguePane->Widget())->verticalScrollBar()->setValue(0);
  Shoot(form, page, file);
}

// The same with the pane's line that begins with text at the top of its view.
void ShootAt(telwire::TForm1& form, telwire::TTabSheet* page, const std::string& file,
             const std::string& text) {
  auto* pane = static_cast<QTextEdit*>(form.DialoguePane->Widget());
  pane->moveCursor(QTextCursor::End);
  pane->find(QString::fromStdString(text), QTextDocument::FindBackward);
  QTextCursor cursor = pane->textCursor();
  cursor.clearSelection();
  pane->setTextCursor(cursor);
  Shoot(form, page, file);
}

// True when the lab says it left the server of that name out (TELWIRE_LAB_LEFT_OUT).
bool LeftOutOfTheLab(const std::string& server) {
  const char* names = std::getenv("TELWIRE_LAB_LEFT_OUT");
  return names != nullptr &&
         ("," + std::string(names) + ",").find("," + server + ",") != std::string::npos;
}

// One pass over every tab; the PNGs are named lab-TAB followed by suffix. Notes which of the
// dialogs shown came from the mailbox tab.
void Pass(telwire::TForm1& form, telwire::test::ScriptedInteraction& dialogs,
          const std::string& directory, const std::string& upload, const std::string& suffix,
          std::vector<bool>& fromMailbox) {
  Click(form.GET);
  Shoot(form, form.TabSheet1, directory + "/lab-http" + suffix + ".png");

  // The same page over HTTPS, verified against the lab's CA (SSL_CERT_FILE).
  const std::string url = form.edURL->Text();
  form.edURL->SetText("https://localhost/");
  Click(form.GET);
  ShootFromTop(form, form.TabSheet1, directory + "/lab-https" + suffix + ".png");
  form.edURL->SetText(url);

  Click(form.SendMail);
  Shoot(form, form.TabSheet2, directory + "/lab-smtp" + suffix + ".png");

  dialogs.FileAnswers.push_back(upload);
  Click(form.Upload);
  // The download keeps its relative name: it lands in the working folder, which the lab
  // makes its state folder's, not among the screenshots.
  dialogs.FileAnswers.push_back(form.edFile->Text());
  Click(form.Download);
  Shoot(form, form.TabSheet3, directory + "/lab-ftp" + suffix + ".png");

  form.PageControl1->SetActivePage(form.TabSheet4);
  form.Active->SetChecked(true);
  Click(form.Broadcast);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  form.UDPTimer->Tick();
  Shoot(form, form.TabSheet4, directory + "/lab-udp" + suffix + ".png");
  form.Active->SetChecked(false);

  fromMailbox.resize(dialogs.shown.size(), false);
  Click(form.ReadMail);
  fromMailbox.resize(dialogs.shown.size(), true);
  Shoot(form, form.TabSheet5, directory + "/lab-pop3" + suffix + ".png");
}

// The secure forms of the SMTP, FTP and POP3 fields, with the pane open; the lab's user has
// the empty password, which the SMTP tab asks for.
void SecurePass(telwire::TForm1& form, telwire::test::ScriptedInteraction& dialogs,
                const std::string& directory, const std::string& upload,
                std::vector<bool>& fromMailbox) {
  const std::string smtp = form.edSMTP->Text(), ftp = form.edHost->Text(),
                    pop3 = form.popHOST->Text();
  form.edSMTP->SetText("smtps://demouser@localhost");
  dialogs.PasswordAnswers.push_back("");
  Click(form.SendMail);
  ShootAt(form, form.TabSheet2, directory + "/lab-smtps-dialogue.png", "C: AUTH");

  form.edHost->SetText("ftps://localhost");
  dialogs.FileAnswers.push_back(upload);
  Click(form.Upload);
  dialogs.FileAnswers.push_back(form.edFile->Text());
  Click(form.Download);
  ShootFromTop(form, form.TabSheet3, directory + "/lab-ftps-dialogue.png");

  form.popHOST->SetText("pop3s://localhost");
  fromMailbox.resize(dialogs.shown.size(), false);
  Click(form.ReadMail);
  fromMailbox.resize(dialogs.shown.size(), true);
  ShootFromTop(form, form.TabSheet5, directory + "/lab-pop3s-dialogue.png");
  form.edSMTP->SetText(smtp);
  form.edHost->SetText(ftp);
  form.popHOST->SetText(pop3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY UPLOAD_FILE\n", argv[0]);
    return 2;
  }
  const std::string directory = argv[1];
  const std::string upload = argv[2];
  telwire::Application().Initialize(argc, argv);
  int errors = 0;
  {
    telwire::test::ScriptedInteraction dialogs;
    telwire::TForm1 form(nullptr);
    form.Show();

    std::vector<bool> fromMailbox;
    Pass(form, dialogs, directory, upload, "", fromMailbox);
    form.Dialogue->SetChecked(true);
    Pass(form, dialogs, directory, upload, "-dialogue", fromMailbox);
    SecurePass(form, dialogs, directory, upload, fromMailbox);
    form.Dialogue->SetChecked(false);

    // A server the lab had to leave out (dovecot, for an ordinary user) is no fault of the tour.
    const bool mailboxLeftOut = LeftOutOfTheLab("pop3");
    fromMailbox.resize(dialogs.shown.size(), false);
    for (std::size_t i = 0; i < dialogs.shown.size(); ++i) {
      const auto& shown = dialogs.shown[i];
      if (shown.kind == telwire::test::ShownDialog::Message) {
        std::fprintf(stderr, "lab tour: message: %s\n", shown.text.c_str());
        ++errors;
      }
      if (shown.kind != telwire::test::ShownDialog::ErrorBox) continue;
      const bool expected = mailboxLeftOut && fromMailbox[i];
      std::fprintf(stderr, "lab tour: error box%s: %s\n",
                   expected ? " (the POP3 server was left out of the lab)" : "",
                   shown.text.c_str());
      if (!expected) ++errors;
    }
  }
  telwire::Application().Shutdown();
  return errors == 0 ? 0 : 1;
}
