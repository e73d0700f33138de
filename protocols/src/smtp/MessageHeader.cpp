#include "smtp/MessageHeader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "common/SecretText.h"
#include "telwire/CommandDialogue.h"

namespace telwire {
namespace {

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

Outcome WriteHeaderFields(const MessageFields& fields, std::string& header) {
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
  if (!AppendField(header, "From", MailboxPieces(fields.from)) ||
      !AppendField(header, "To", MailboxListPieces(fields.to))) {
    return Failed(OutcomeKind::BadInput, "An address is too long for a line of the header");
  }
  AppendField(header, "Subject", SubjectPieces(fields.subject));
  header += "Date: " + MessageDate(now) + "\r\nMessage-ID: <" + id + "." + std::to_string(now) +
            "@" + fields.domain + ">\r\n";
  return Succeeded();
}

}  // namespace telwire
