#include "telwire/MailSubmission.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "MailPath.h"
#include "SecretText.h"
#include "telwire/ServerDialogue.h"
#include "telwire/SmtpSock.h"

namespace telwire {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The message as the data of DATA, written piece by piece: each lone CR or LF as CR LF
// (RFC 5321 2.3.8: a lenient server would see a line end, and after it a "." ending the data,
// where another does not), one more "." in front of a line that begins with one (4.5.2).
class DataForm {
 public:
  void Add(std::string_view bytes) {
    for (const char c : bytes) {
      if (pendingCR_) {
        pendingCR_ = false;
        EndLine();
        if (c == '\n') continue;
      }
      if (c == '\r') {
        pendingCR_ = true;
      } else if (c == '\n') {
        EndLine();
      } else {
        if (lineStart_ && c == '.') out_ += '.';
        out_ += c;
        lineStart_ = false;
      }
    }
  }
  // The end of the data: the last line ended, then the lone ".".
  void Finish() {
    if (pendingCR_ || !lineStart_) EndLine();
    pendingCR_ = false;
    out_ += ".\r\n";
  }
  std::string& Bytes() { return out_; }

 private:
  void EndLine() {
    out_ += "\r\n";
    lineStart_ = true;
  }
  std::string out_;
  bool lineStart_ = true;
  bool pendingCR_ = false;
};

// Sends the bytes as they are on the dialogue's connection; false when the connection failed.
bool SendRaw(ServerDialogue& server, std::string& bytes) {
  const SocketHandle socket = server.dialogue.output.handle;
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n = send(socket, bytes.data() + sent,
                       static_cast<int>(std::min(bytes.size() - sent, kPiece)), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  bytes.clear();
  return true;
}

// The data of the mail and its lone "."; a source that fails or a connection that ends first
// leaves the data unfinished, and the caller closes the connection.
Outcome SendData(ServerDialogue& server, const ByteSource& message) {
  // The message is a bulk transfer: bounded by the low-speed limit, not by one wait per send.
  EnableLowSpeedLimit(server.dialogue.output.handle);
  DataForm data;
  std::array<char, kPiece> piece;
  for (;;) {
    const std::ptrdiff_t n = message(piece.data(), piece.size());
    if (n < 0) return Failed(OutcomeKind::LocalFile, "The message could not be read");
    if (n == 0) break;
    data.Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    if (data.Bytes().size() >= kPiece && !SendRaw(server, data.Bytes()))
      return EndedOutcome(server.dialogue.output.handle, "sending the message");
  }
  data.Finish();
  if (!SendRaw(server, data.Bytes()))
    return EndedOutcome(server.dialogue.output.handle, "sending the message");
  // RFC 5321 4.5.3.2.6: the server may take minutes over the mail before it answers.
  return ExpectReply(server, kPositiveCompletion, "the mail", SmtpTimeLimits().dataEnd);
}

// EHLO (RFC 5321 4.1.1.1), keeping its lines; HELO when EHLO is refused and the lines are
// not needed.
Outcome SayHello(ServerDialogue& server, const SubmissionSettings& settings, bool needLines,
                 std::vector<std::string>& lines) {
  SendLine(server.dialogue, "EHLO " + settings.clientDomain);
  Outcome hello = ExpectReplyLines(server, kPositiveCompletion, "EHLO", lines);
  if (hello.kind != OutcomeKind::RefusedByServer || needLines) return hello;
  return Command(server, "HELO " + settings.clientDomain, kPositiveCompletion, "HELO");
}

// AUTH PLAIN (RFC 4616, the initial response on the command, RFC 4954 4), else AUTH LOGIN,
// over TLS only.
Outcome Authenticate(ServerDialogue& server, const SubmissionSettings& settings,
                     const std::vector<std::string>& lines) {
  if (!IsSecure(server.dialogue.output.handle))
    return Failed(OutcomeKind::NoSecureConnection, "Credentials go only over TLS");
  const char* what = "the credentials";
  // Every text that holds the password or its encoding is wiped once sent.
  SecretText command;
  if (EhloOffers(lines, "AUTH", "PLAIN")) {
    SecretText plain;
    PlainCredentials(plain, settings.user, settings.password);
    EncodedCommand(command, "AUTH PLAIN ", plain.text);
    return Command(server, command.text, kPositiveCompletion, what);
  }
  if (!EhloOffers(lines, "AUTH", "LOGIN"))
    return Failed(OutcomeKind::RefusedByServer, "The server offers neither AUTH PLAIN nor LOGIN");
  Outcome step = Command(server, "AUTH LOGIN", kPositiveIntermediate, what);
  if (step) {
    EncodedCommand(command, "", settings.user);
    step = Command(server, command.text, kPositiveIntermediate, what);
  }
  if (step) {
    SecretText password;
    EncodedCommand(password, "", settings.password);
    step = Command(server, password.text, kPositiveCompletion, what);
  }
  return step;
}

// From the greeting to a session ready for MAIL FROM: hello, TLS, credentials.
Outcome StartSession(ServerDialogue& server, const ServerAddress& address,
                     const SubmissionSettings& settings) {
  Outcome step = OpenServerDialogue(server, address, settings.tls, kPositiveCompletion,
                                    SmtpTimeLimits().greeting);
  if (!step) return step;
  const bool upgrade = address.security == Security::Upgrade;
  const bool needLines = upgrade || !settings.user.empty();
  std::vector<std::string> lines;
  step = SayHello(server, settings, needLines, lines);
  if (step && upgrade) {
    // Asked for TLS, the client never goes on without it.
    if (!EhloOffers(lines, "STARTTLS"))
      return Failed(OutcomeKind::UpgradeRefused, "The server does not offer STARTTLS");
    step = UpgradeServerDialogue(server, "STARTTLS", kPositiveCompletion, settings.tls);
    // RFC 3207 4.2: what the server said before TLS is forgotten; it is asked again.
    if (step) step = SayHello(server, settings, needLines, lines);
  }
  if (step && !settings.user.empty()) {
    step = Authenticate(server, settings, lines);
    if (settings.credentialsUsed) settings.credentialsUsed();
  }
  return step;
}

// A mailbox of the envelope: one line, whose address makes one path and nothing more.
Outcome CheckPath(const std::string& mailbox, const std::string& field, bool nullAllowed) {
  Outcome check = CheckLineField(mailbox, field);
  if (check && !IsOnePath(mailbox, nullAllowed))
    return Failed(OutcomeKind::BadInput,
                  "The " + field + " is not one mailbox address (RFC 5321 4.1.2)");
  return check;
}

Outcome CheckEnvelope(const MailEnvelope& envelope, const SubmissionSettings& settings) {
  if (envelope.recipients.empty()) return Failed(OutcomeKind::BadInput, "No recipient was given");
  Outcome check = CheckPath(envelope.sender, "sender", true);
  for (const std::string& recipient : envelope.recipients)
    if (check) check = CheckPath(recipient, "recipient " + recipient, false);
  if (check) check = CheckLineField(settings.clientDomain, "client domain");
  if (check) check = CheckLineField(settings.user, "user name");
  if (check) check = CheckLineField(settings.password, "password");
  return check;
}

// RCPT TO for every recipient, each judged: the refused are noted, a failed connection ends
// the envelope.
Outcome NameRecipients(ServerDialogue& server, const MailEnvelope& envelope, Submission& submission,
                       std::size_t& accepted) {
  accepted = 0;
  for (const std::string& recipient : envelope.recipients) {
    Outcome rcpt = Command(server, "RCPT TO:" + MailPath(recipient), kPositiveCompletion,
                           "the recipient " + recipient, SmtpTimeLimits().rcptTo);
    if (rcpt) {
      ++accepted;
    } else if (rcpt.kind == OutcomeKind::RefusedByServer) {
      submission.refused.push_back({recipient, rcpt.serverReply, rcpt.replyCode});
    } else {
      return rcpt;
    }
  }
  if (accepted > 0) return Succeeded();
  const RefusedRecipient& last = submission.refused.back();
  return Failed(OutcomeKind::RefusedByServer, "The server refused every recipient",
                last.serverReply, last.replyCode);
}

// The outcome of a mail the server took: Ok, unless some recipients were refused.
Outcome Taken(const Submission& submission, Outcome taken) {
  if (submission.refused.empty()) return taken;
  const RefusedRecipient& first = submission.refused.front();
  return Failed(OutcomeKind::RefusedByServer,
                "The server refused " + std::to_string(submission.refused.size()) + " of " +
                    std::to_string(submission.refused.size() + submission.accepted) +
                    " recipients; the mail went to the others",
                first.serverReply, first.replyCode);
}

// --- the header of a composed message ------------------------------------------------------

// RFC 2047 2: a line that holds an encoded word takes at most 76 characters; other lines are
// folded there too, within RFC 5322's 78 (2.1.1), and never pass its 998.
constexpr std::size_t kFoldAt = 76;
constexpr std::size_t kLongestLine = 998;
// The bytes of one encoded word: 52 characters of base64, 64 with its frame, so that one fits
// on any line after "Subject: ".
constexpr std::size_t kWordBytes = 39;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes a header cannot carry as they are: 8-bit bytes and the controls but the tab.
bool NeedsEncoding(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x7F || (byte < 0x20 && c != '\t');
  });
}

// The text as RFC 2047 encoded words (UTF-8, B), each piece cut where a UTF-8 character
// begins, every word after the first with the blank that a reader drops between two of them
// (6.2).
std::vector<std::string> EncodedWords(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t n = std::min(kWordBytes, text.size());
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(kWordBytes, text.size());  // no character begins in reach
    std::string word = words.empty() ? "=?UTF-8?B?" : " =?UTF-8?B?";
    AppendBase64(word, text.substr(0, n));
    words.push_back(word + "?=");
    text.remove_prefix(n);
  }
  return words;
}

// The text cut before the last blank of each run of blanks, where a line may be folded: each
// piece after the first begins with a blank, and none is blanks alone.
std::vector<std::string> CutAtBlanks(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (IsBlank(text[i]) && !IsBlank(text[i + 1]) && i > start) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string_view TrimmedBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A display name's text: the quoted string's content, or the name as it stands.
std::string NameText(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  std::string text;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\\' && i + 2 < name.size()) ++i;
    text += name[i];
  }
  return text;
}

// A mailbox's pieces: a display name beyond ASCII as encoded words (RFC 2047 5(3)), the rest
// as it stands.
std::vector<std::string> MailboxPieces(const std::string& mailbox) {
  const std::size_t bracket = mailbox.find('<');
  const std::string_view name = bracket == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(mailbox).substr(0, bracket);
  if (!NeedsEncoding(name)) return CutAtBlanks(mailbox);
  std::vector<std::string> pieces = EncodedWords(NameText(TrimmedBlanks(name)));
  for (std::string& piece : CutAtBlanks(mailbox.substr(bracket)))
    pieces.push_back(pieces.empty() || IsBlank(piece[0]) ? piece : " " + piece);
  return pieces;
}

// The pieces of a list of mailboxes, joined by ", " (folded after the comma where needed).
std::vector<std::string> MailboxListPieces(const std::vector<std::string>& mailboxes) {
  std::vector<std::string> pieces;
  for (const std::string& mailbox : mailboxes) {
    if (!pieces.empty()) pieces.back() += ",";
    std::vector<std::string> own = MailboxPieces(mailbox);
    if (!pieces.empty() && !own.empty()) own.front().insert(0, " ");
    pieces.insert(pieces.end(), own.begin(), own.end());
  }
  return pieces;
}

// The subject's pieces: as it stands, cut at its blanks, unless it holds what a header cannot
// carry, a word too long for a line, or what a reader would take for an encoded word; then
// encoded words, which unfold to the very text.
std::vector<std::string> SubjectPieces(const std::string& subject) {
  std::vector<std::string> pieces = CutAtBlanks(subject);
  const bool longWord = std::any_of(pieces.begin(), pieces.end(), [](const std::string& piece) {
    return piece.size() + sizeof "Subject: " > kLongestLine;
  });
  if (NeedsEncoding(subject) || longWord || subject.find("=?") != std::string::npos)
    return EncodedWords(subject);
  return pieces;
}

// "Name: " and the pieces with CR LF, folded (RFC 5322 2.2.3) before a piece (but the first)
// that would take its line past kFoldAt; false when a line still passes the longest.
bool AppendField(std::string& message, std::string_view name,
                 const std::vector<std::string>& pieces) {
  std::string field = std::string(name) + ":";
  std::size_t line = field.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string piece = i == 0 ? " " + pieces[i] : pieces[i];
    if (line + piece.size() > kFoldAt && i > 0) {
      field += "\r\n";
      line = 0;
    }
    field += piece;
    line += piece.size();
    if (line > kLongestLine) return false;
  }
  if (pieces.empty()) field += " ";
  message += field + "\r\n";
  return true;
}

}  // namespace

Submission SubmitMail(const ServerAddress& address, const MailEnvelope& envelope,
                      const ByteSource& message, const SubmissionSettings& settings) {
  Submission submission;
  submission.outcome = CheckEnvelope(envelope, settings);
  if (!submission.outcome) return submission;
  ServerDialogue server{ReplyRule::Smtp};
  Outcome step = StartSession(server, address, settings);
  if (step) {
    step = Command(server, "MAIL FROM:" + MailPath(envelope.sender), kPositiveCompletion,
                   "the sender", SmtpTimeLimits().mailFrom);
  }
  std::size_t accepted = 0;
  if (step) step = NameRecipients(server, envelope, submission, accepted);
  if (step) step = Command(server, "DATA", kPositiveIntermediate, "DATA", SmtpTimeLimits().data);
  if (step) step = SendData(server, message);
  // A mail cut short is never finished, and a failed TLS carries nothing more: the connection
  // ends without QUIT.
  if (!step && step.kind != OutcomeKind::RefusedByServer) DropServerDialogue(server);
  if (step) {
    submission.accepted = accepted;
    step = Taken(submission, std::move(step));
  }
  // QUIT ends every session that is still open (RFC 5321 4.1.1.10); its reply is not judged.
  EndServerDialogue(server, "QUIT", kPositiveCompletion);
  submission.outcome = std::move(step);
  return submission;
}

Submission SubmitMail(const ServerAddress& address, const MailEnvelope& envelope,
                      std::string_view message, const SubmissionSettings& settings) {
  const ByteSource pieces = [&](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
    const std::size_t n = std::min(capacity, message.size());
    std::copy_n(message.data(), n, buffer);
    message.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  };
  return SubmitMail(address, envelope, pieces, settings);
}

Outcome ComposeMessage(const MessageFields& fields, std::string_view body, std::string& message) {
  std::string to;
  for (const std::string& recipient : fields.to) to += (to.empty() ? "" : ", ") + recipient;
  Outcome check = CheckLineField(fields.from, "sender");
  if (check) check = CheckLineField(to, "recipient");
  if (check) check = CheckLineField(fields.subject, "subject");
  if (check) check = CheckLineField(fields.domain, "domain");
  if (!check) return check;

  std::random_device random;
  const std::uint64_t unique = (std::uint64_t{random()} << 32) | random();
  const std::time_t now = std::time(nullptr);
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(unique));
  message.clear();
  if (!AppendField(message, "From", MailboxPieces(fields.from)) ||
      !AppendField(message, "To", MailboxListPieces(fields.to))) {
    return Failed(OutcomeKind::BadInput, "An address is too long for a line of the header");
  }
  AppendField(message, "Subject", SubjectPieces(fields.subject));
  message += "Date: " + MessageDate(now) + "\r\nMessage-ID: <" + id + "." + std::to_string(now) +
             "@" + fields.domain + ">\r\n";
  // RFC 2045 4, 5, 6: a body of other than ASCII says what it is and that it is 8-bit.
  const bool ascii = std::all_of(body.begin(), body.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    message +=
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n";
  }
  message += "\r\n";
  message.append(body);
  return Succeeded();
}

std::string MessageDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  // RFC 5322 3.3: day names and month names in English whatever the locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace telwire
