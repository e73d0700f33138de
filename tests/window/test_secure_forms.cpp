// The secure forms of the SMTP, FTP and POP3 server fields against real servers over TLS,
// trusting the test's CA through SSL_CERT_FILE as the lab does: the mail, the file and the
// message as over the plain forms, the login only over TLS and masked in the pane, and each
// refusal (a certificate not trusted, STARTTLS not offered) in the error box.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "Unit1.h"
#include "UserInput.h"

namespace telwire {
namespace {

using test::Click;
using test::ReadFile;
using test::RealServer;
using test::ScratchDirectory;
using test::TestAddress;
using test::Type;
using test::With;
using test::WriteFile;

// The one mail a server stored.
std::string OnlyMailIn(const RealServer& server) {
  const std::vector<std::filesystem::path> mails = test::StoredMails(server);
  return mails.size() == 1 ? ReadFile(mails[0]) : std::to_string(mails.size()) + " mails";
}

class SecureForms : public ::testing::Test {
 protected:
  SecureForms() {
    form.Show();
    ::setenv("SSL_CERT_FILE", certificates.File("ca.pem").c_str(), 1);
  }
  ~SecureForms() override { ::unsetenv("SSL_CERT_FILE"); }

  // The pane's lines and remarks as one text.
  std::string Pane() const {
    std::string text;
    for (int i = 0; i < form.DialoguePane->Count(); ++i)
      text += form.DialoguePane->Line(i) + "  # " + form.DialoguePane->Remark(i) + "\n";
    return text;
  }

  void SendMail(const std::string& server) {
    Type(form.edSMTP, server);
    form.edFROM->SetText("Ann <ann@localhost>");
    form.edTO->SetText("Bob <bob@localhost>");
    form.edSUBJECT->SetText("secure");
    form.edBODY->Lines().SetText(".dotted\r\n");
    Click(form.SendMail);
  }

  const std::string host = TestAddress();
  const test::TestCertificates certificates{{host}};
  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

// A user in the field asks for the password and logs in with AUTH over TLS: implicit TLS for
// smtps (the scheme in either case, a blank before it), STARTTLS for smtp.
TEST_F(SecureForms, TheSmtpTabLogsInOverTlsWithThePasswordAsked) {
  const struct {
    int port;
    const char* mode;
    std::string field;
    std::string upgrade;  // the line that asks for TLS, if any
  } forms[] = {{465, "--implicit-tls", " SMTPS://ann@" + host, ""},
               {587, "--starttls", "smtp://ann@" + host + "/", "C: STARTTLS"}};
  for (const auto& c : forms) {
    SCOPED_TRACE(c.field);
    RealServer smtp("smtp", host, static_cast<std::uint16_t>(c.port),
                    With({"--port", std::to_string(c.port), c.mode, "--auth", "ann:s3cret"},
                         certificates.ServerOptions()));
    dialogs.shown.clear();
    dialogs.PasswordAnswers.push_back("s3cret");
    SendMail(c.field);
    ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{}) << smtp.Log();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, test::ShownDialog::Password);
    EXPECT_EQ(dialogs.shown[0].text, "Password of ann on " + host + ":");
    EXPECT_EQ(dialogs.shown[0].cursor, crDefault) << "no hourglass over the dialog";
    const std::string mail = OnlyMailIn(smtp);
    EXPECT_NE(mail.find("\nSubject: secure\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\n.dotted\n"), std::string::npos) << mail;
    const std::string pane = Pane();
    EXPECT_NE(pane.find(c.upgrade + "  # "), std::string::npos) << pane;
    EXPECT_NE(pane.find("\n* TLS: "), std::string::npos) << pane;
    EXPECT_NE(pane.find("\nC: AUTH PLAIN ****  # "), std::string::npos) << pane;
    // Neither the password nor the AUTH PLAIN answer that carries it ("\0ann\0s3cret").
    EXPECT_EQ(pane.find("s3cret"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("AGFubgBzM2NyZXQ"), std::string::npos) << pane;
  }
}

TEST_F(SecureForms, TheFtpTabMovesAFileBothWaysOverExplicitFtps) {
  ScratchDirectory home, local;
  RealServer ftp("ftp", host, 21,
                 With({"--home", home.path().string(), "--user", "telwire", "--password", "s3cret",
                       "--tls-required"},
                      certificates.ServerOptions()));
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 ^ (i >> 9));
  WriteFile(local.path() / "up.bin", bytes);
  Type(form.edHost, "ftps://" + host);
  form.edUser->SetText("telwire");
  form.edPass->SetText("s3cret");
  form.edFile->SetText("up.bin");
  dialogs.FileAnswers.push_back((local.path() / "up.bin").string());
  Click(form.Upload);
  ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{}) << ftp.Log();
  EXPECT_TRUE(ReadFile(home.path() / "up.bin") == bytes);
  dialogs.FileAnswers.push_back((local.path() / "down.bin").string());
  Click(form.Download);
  ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{}) << ftp.Log();
  EXPECT_TRUE(ReadFile(local.path() / "down.bin") == bytes);
  const std::string pane = Pane();
  const std::size_t tls = pane.find("\n* TLS: ");
  ASSERT_NE(tls, std::string::npos) << pane;
  EXPECT_LT(pane.find("\nC: AUTH TLS"), tls) << pane;
  EXPECT_GT(pane.find("\nC: PASS ****"), tls) << pane;
  EXPECT_GT(pane.find("\nC: PROT P"), tls) << pane;
  EXPECT_EQ(pane.find("s3cret"), std::string::npos) << pane;
}

TEST_F(SecureForms, TheMailboxTabReadsOverPop3s) {
  if (!test::CanSwitchUsers()) GTEST_SKIP() << "dovecot needs real root";
  ScratchDirectory messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nsecure\r\n");
  RealServer dovecot(
      "pop3", host, 995,
      With({"--user", "demo", "--password", "s3cret", "--messages", messages.path().string()},
           certificates.ServerOptions()));
  Type(form.popHOST, "pop3s://" + host);
  form.popUSER->SetText("demo");
  form.popPASS->SetText("s3cret");
  Click(form.ReadMail);
  ASSERT_EQ(dialogs.Errors(), std::vector<std::string>{}) << dovecot.Log();
  EXPECT_EQ(form.lbMailCount->Caption(), "1 mail(s)");
  EXPECT_EQ(form.mmMail->Text(), "Subject: one\r\n\r\nsecure\r\n");
  const std::string pane = Pane();
  EXPECT_EQ(pane.rfind("* connected to " + host + ":995", 0), 0u) << pane;
  EXPECT_LT(pane.find("\n* TLS: "), pane.find("\nC: PASS ****")) << pane;
  EXPECT_EQ(pane.find("s3cret"), std::string::npos) << pane;
}

// A certificate the store does not trust: each tab's box says why, as the HTTP tab's does,
// and nothing of the login went out.
TEST_F(SecureForms, ACertificateThatDoesNotVerifyShowsWhyInTheErrorBox) {
  ScratchDirectory home, messages;
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\nx\r\n");
  RealServer smtp("smtp", host, 465,
                  With({"--port", "465", "--implicit-tls", "--auth", "ann:s3cret"},
                       certificates.ServerOptions()));
  RealServer ftp("ftp", host, 21,
                 With({"--home", home.path().string(), "--user", "telwire", "--password", "s3cret"},
                      certificates.ServerOptions()));
  std::unique_ptr<RealServer> dovecot;
  if (test::CanSwitchUsers())
    dovecot = std::make_unique<RealServer>(
        "pop3", host, 995,
        With({"--user", "demo", "--password", "s3cret", "--messages", messages.path().string()},
             certificates.ServerOptions()));
  ::setenv("SSL_CERT_FILE", certificates.File("other-ca.pem").c_str(), 1);
  const std::string refused =
      "The server's certificate was refused: self-signed certificate in certificate chain.";

  dialogs.PasswordAnswers.push_back("s3cret");
  SendMail("smtps://ann@" + host);
  Type(form.edHost, "ftps://" + host);
  form.edPass->SetText("s3cret");
  dialogs.FileAnswers.push_back("unused.bin");
  Click(form.Download);
  std::vector<std::string> boxes = {refused, refused};
  if (dovecot) {
    Type(form.popHOST, "pop3s://" + host);
    Click(form.ReadMail);
    boxes.push_back(refused);
  }
  EXPECT_EQ(dialogs.Errors(), boxes);
  EXPECT_FALSE(std::filesystem::exists("unused.bin"));
  EXPECT_EQ(Pane().find("PASS"), std::string::npos) << Pane();
}

TEST_F(SecureForms, WhatTheFieldsRefuseBeforeAnyLogin) {
  // A plain server that offers no STARTTLS: a user in smtp:// is never sent in the clear.
  dialogs.PasswordAnswers.push_back("s3cret");
  const std::string starttls = TestAddress(1);
  RealServer offersNothing("smtp", starttls, 587, {"--port", "587"});
  SendMail("smtp://ann@" + starttls);
  ASSERT_EQ(dialogs.Errors().size(), 1u);
  EXPECT_NE(dialogs.Errors()[0].find("STARTTLS"), std::string::npos) << dialogs.Errors()[0];
  EXPECT_EQ(Pane().find("AUTH"), std::string::npos) << Pane();
  EXPECT_EQ(Pane().find("MAIL FROM"), std::string::npos) << Pane();

  // A cancelled password dialog: no connection, nothing shown.
  dialogs.shown.clear();
  const test::Listener nobody(TestAddress(2), 465);
  dialogs.PasswordAnswers.push_back(std::nullopt);
  SendMail("smtps://ann@" + TestAddress(2));
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{});
  EXPECT_FALSE(nobody.Reached());

  // The FTP and POP3 tabs take their user from their own fields.
  const test::Listener ftp(TestAddress(2), 21), pop(TestAddress(2), 995);
  Type(form.edHost, "ftps://ann@" + TestAddress(2));
  dialogs.FileAnswers.push_back("unused.bin");
  Click(form.Download);
  Type(form.popHOST, "pop3s://ann@" + TestAddress(2));
  Click(form.ReadMail);
  EXPECT_EQ(
      dialogs.Errors(),
      (std::vector<std::string>{"The user goes in the User field, not before the server's name.",
                                "The user goes in the User field, not before the server's name."}));
  EXPECT_FALSE(ftp.Reached() || pop.Reached());

  // A port or a password written in a URL.
  dialogs.shown.clear();
  SendMail("smtps://ann:s3cret@" + TestAddress(2));
  Type(form.popHOST, "pop3s://" + TestAddress(2) + ":995");
  Click(form.ReadMail);
  EXPECT_EQ(dialogs.Errors(),
            (std::vector<std::string>{
                "The password is asked for when it is needed: leave it out of the field.",
                "The tab connects on the protocol's own port: leave it out."}));
  EXPECT_FALSE(nobody.Reached() || pop.Reached());
}

}  // namespace
}  // namespace telwire
