// The demonstration API, the window's calls: a page by FetchPage, then a mail by SmtpSock's
// calls: demonstration HOST FROM TO. These keep the window's results (an empty header for no
// page, false and SmtpLastReply() for a refused step); programs that move real data use the
// face (TransferPage, SubmitMail) instead.
#include <telwire/HttpSock.h>
#include <telwire/SmtpSock.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: demonstration HOST FROM TO\n";
    return 2;
  }
  const std::string host = argv[1];
  // HTTP/1.0 on port 80; the lines come back joined, without their line ends.
  std::string header, body;
  telwire::FetchPage(host, "/", header, body);
  if (header.empty()) {
    std::cerr << "no page from " << host << "\n";
    return 1;
  }
  std::cout << "page: " << body.size() << " characters\n";
  // SMTP on port 25: connect (HELO), MAIL FROM, RCPT TO, then the message (DATA); each step
  // gives false on a refusal, SmtpLastReply() saying the server's answer.
  if (telwire::SmtpConnect(host) < 0) {
    std::cerr << "no mail server: " << telwire::SmtpLastReply() << "\n";
    return 1;
  }
  const bool sent =
      telwire::SmtpMailFrom(argv[2]) && telwire::SmtpRcptTo(argv[3]) &&
      telwire::SmtpSendMessage(argv[2], argv[3], "From the demonstration API", "Hello.");
  std::cout << (sent ? "mail sent: " : "mail refused: ") << telwire::SmtpLastReply() << "\n";
  telwire::SmtpClose();
  return sent ? 0 : 1;
}
