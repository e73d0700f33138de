// Sends a short text mail: send_mail HOST PORT FROM TO SUBJECT TEXT.
// ComposeMessage writes the header (From, To, Subject, Date, Message-ID, and the MIME lines of
// UTF-8 when the text is not ASCII); SubmitMail hands it to the server. The mail is text only:
// the library does not make attachments (multipart) yet.
#include <telwire/MailSubmission.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: send_mail HOST PORT FROM TO SUBJECT TEXT\n";
    return 2;
  }
  const telwire::ServerAddress server{argv[1], static_cast<telwire::Port>(std::stoi(argv[2]))};
  telwire::MessageFields fields;
  fields.from = argv[3];
  fields.to = {argv[4]};
  fields.subject = argv[5];
  std::string message;
  const telwire::Outcome composed = telwire::ComposeMessage(fields, argv[6], message);
  if (!composed) {  // a field holding a line break, for one
    std::cerr << telwire::OutcomeKindName(composed.kind) << ": " << composed.message << "\n";
    return 1;
  }
  // The envelope is what the server delivers by; the header above is what the reader sees.
  const telwire::MailEnvelope envelope{fields.from, fields.to};
  const telwire::Submission sent = telwire::SubmitMail(server, envelope, message);
  for (const telwire::RefusedRecipient& refused : sent.refused)
    std::cerr << refused.recipient << " refused: " << refused.serverReply << "\n";
  if (!sent.outcome) {
    std::cerr << telwire::OutcomeKindName(sent.outcome.kind) << ": " << sent.outcome.message
              << "\n";
    return 1;
  }
  std::cout << "sent to " << sent.accepted << " recipient(s): " << sent.outcome.serverReply << "\n";
}
