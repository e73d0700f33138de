// Sends a text mail with any number of files attached:
//   send_mail HOST PORT FROM TO SUBJECT TEXT [FILE...]
// SubmitMail composes the mail as it sends it (From, To, Subject, Date, Message-ID, MIME):
// the text, and each file in base64 in a multipart/mixed mail, read from disk piece by piece
// as it goes, never held whole.
#include <telwire/MailContent.h>
#include <telwire/MailSubmission.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

// A file's bytes from the first, each time the mail reads them: the file opened anew.
telwire::PartOpener FileBytes(const std::string& path) {
  return [path]() -> telwire::ByteSource {
    const std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
      if (f != nullptr) std::fclose(f);
    });
    return [file](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
      if (!file) return -1;  // the mail is then never finished: no half attachment goes
      const std::size_t n = std::fread(buffer, 1, capacity, file.get());
      return std::ferror(file.get()) ? -1 : static_cast<std::ptrdiff_t>(n);
    };
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: send_mail HOST PORT FROM TO SUBJECT TEXT [FILE...]\n";
    return 2;
  }
  const telwire::ServerAddress server{argv[1], static_cast<telwire::Port>(std::stoi(argv[2]))};
  telwire::MailContent content;
  content.fields.from = argv[3];
  content.fields.to = {argv[4]};
  content.fields.subject = argv[5];
  content.text = telwire::PartFromBytes(argv[6]);
  for (int i = 7; i < argc; ++i)  // the type comes from the name: notes.txt is text/plain
    content.attachments.push_back({argv[i], FileBytes(argv[i]), ""});

  // The envelope is what the server delivers by; the header is what the reader sees.
  const telwire::MailEnvelope envelope{content.fields.from, content.fields.to};
  const telwire::Submission sent = telwire::SubmitMail(server, envelope, content);
  for (const telwire::RefusedRecipient& refused : sent.refused)
    std::cerr << refused.recipient << " refused: " << refused.serverReply << "\n";
  if (!sent.outcome) {  // a field holding a line break, a file that cannot be read, ...
    std::cerr << telwire::OutcomeKindName(sent.outcome.kind) << ": " << sent.outcome.message
              << "\n";
    return 1;
  }
  std::cout << "sent to " << sent.accepted << " recipient(s): " << sent.outcome.serverReply << "\n";
}
