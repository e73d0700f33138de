#pragma once
// Mailboxes on disk that fetched messages are delivered into, one message at a time, each
// safe on disk once Commit returns and nothing of it left when it is abandoned: a Maildir
// (written in tmp/, synced, then linked into new/ under a name of the program's own) or an
// mbox file (mboxrd form, appended under an flock and cut back to its old size on failure).
// Beside each, the ids (UIDL) of the messages already fetched.

#include <memory>
#include <string>
#include <string_view>

namespace telwire::cli {

class MailboxStore {
 public:
  virtual ~MailboxStore() = default;
  /// Starts the next message. Throws a local-file Failure.
  virtual void Begin() = 0;
  /// Its next bytes, as retrieved. Throws a local-file Failure.
  virtual void Add(std::string_view piece) = 0;
  /// The message is whole: once this returns it is on disk, synced. Throws a local-file Failure
  /// (and then nothing of the message is left).
  virtual void Commit() = 0;
  /// The message failed: nothing of it is left. Harmless without a message begun.
  virtual void Abandon() noexcept = 0;
  /// The file of the ids already fetched.
  virtual std::string IdsPath() const = 0;
  /// The mailbox as the user named it.
  virtual const std::string& Name() const = 0;
};

/// The Maildir at dir; dir and its tmp, new and cur are made when missing.
std::unique_ptr<MailboxStore> OpenMaildir(const std::string& dir);
/// The mbox file (made when missing), locked for as long as the store lives; a file another
/// program holds locked is a local-file Failure at once.
std::unique_ptr<MailboxStore> OpenMbox(const std::string& file);

}  // namespace telwire::cli
