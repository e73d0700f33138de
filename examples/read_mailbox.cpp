// Lists a POP3 mailbox and prints its first message: read_mailbox HOST PORT USER [PASSWORD].
// It reads only: nothing is marked for deletion, so the mailbox stays as it was.
#include <telwire/MailboxReading.h>

#include <iostream>
#include <string>
#include <vector>

// Says why a step failed and gives the program's status.
int Fail(const telwire::Outcome& outcome) {
  std::cerr << telwire::OutcomeKindName(outcome.kind) << ": " << outcome.message << "\n";
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: read_mailbox HOST PORT USER [PASSWORD]\n";
    return 2;
  }
  // Plain on the given port; Security::Upgrade would say STLS first, Implicit is POP3S.
  const telwire::ServerAddress server{argv[1], static_cast<telwire::Port>(std::stoi(argv[2]))};
  telwire::MailboxSession mailbox;
  if (telwire::Outcome opened =
          telwire::OpenMailbox(mailbox, server, argv[3], argc > 4 ? argv[4] : "");
      !opened)
    return Fail(opened);
  std::vector<telwire::MessageSize> messages;
  if (telwire::Outcome listed = telwire::ListMessages(mailbox, messages); !listed)
    return Fail(listed);
  for (const telwire::MessageSize& message : messages)
    std::cout << "message " << message.number << ": " << message.size << " bytes\n";
  if (!messages.empty()) {
    // The message comes to the sink with its line ends as sent, the stuffing dots removed.
    std::cout << "-- message " << messages.front().number << "\n";
    const telwire::Outcome read =
        telwire::RetrieveMessage(mailbox, messages.front().number, [](std::string_view bytes) {
          std::cout << bytes;
          return true;
        });
    if (!read) return Fail(read);
  }
  std::size_t deleted = 0;
  if (telwire::Outcome closed = telwire::CloseMailbox(mailbox, deleted); !closed)
    return Fail(closed);
  std::cout << "-- " << messages.size() << " message(s), " << deleted << " deleted\n";
}
