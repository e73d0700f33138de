#include "MboxForm.h"

#include <telwire/AsciiText.h>

#include <cstring>

namespace telwire::cli {
namespace {

// A header section longer than this names its Return-Path too late to matter.
constexpr std::size_t kHeaderHeld = 64 * 1024;
constexpr std::string_view kFrom = "From ";

// Where the header section ends (just after its empty line), or npos while it goes on.
std::size_t HeaderEnd(std::string_view bytes) {
  if (StartsWithNoCase(bytes, "\n")) return 1;
  if (StartsWithNoCase(bytes, "\r\n")) return 2;
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    const std::string_view rest = bytes.substr(at + 1);
    if (StartsWithNoCase(rest, "\n")) return at + 2;
    if (StartsWithNoCase(rest, "\r\n")) return at + 3;
  }
  return std::string_view::npos;
}

// The address of the first Return-Path field (RFC 5322 3.6.7), when it is one word of
// printable ASCII: anything else could not stand in the From_ line.
std::string ReturnPath(std::string_view header) {
  for (std::size_t at = 0; at < header.size();) {
    std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    if (!StartsWithNoCase(line, "Return-Path:")) continue;
    line.remove_prefix(std::strlen("Return-Path:"));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '<' && line.back() == '>')
      line = line.substr(1, line.size() - 2);
    if (line.empty() || line.size() > 256) return "";
    for (const char c : line)
      if (c <= ' ' || c >= 0x7F) return "";
    return std::string(line);
  }
  return "";
}

}  // namespace

std::string FromLine(std::string_view header, std::time_t when) {
  std::string sender = ReturnPath(header);
  if (sender.empty()) sender = "MAILER-DAEMON";
  std::tm utc{};
  gmtime_r(&when, &utc);
  char date[64];
  // asctime's form: "Sat Jan  2 09:35:46 2027".
  std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
  return "From " + sender + " " + date + "\n";
}

MboxForm::MboxForm(std::function<void(std::string_view)> out, std::time_t when)
    : out_(std::move(out)), when_(when) {}

void MboxForm::Add(std::string_view piece) {
  if (started_) return AddQuoted(piece);
  header_.append(piece);
  if (HeaderEnd(header_) == std::string::npos && header_.size() < kHeaderHeld) return;
  StartMessage();
}

void MboxForm::StartMessage() {
  started_ = true;
  out_(FromLine(header_, when_));
  const std::string held = std::move(header_);
  header_.clear();
  AddQuoted(held);
}

// mboxrd: a line of ">"s (none or more) followed by "From " gets one more ">" in front.
void MboxForm::AddQuoted(std::string_view piece) {
  std::size_t at = 0;
  while (at < piece.size()) {
    if (inLine_) {
      const std::size_t lf = piece.find('\n', at);
      const std::size_t stop = lf == std::string_view::npos ? piece.size() : lf + 1;
      out_(piece.substr(at, stop - at));
      last_ = piece[stop - 1];
      inLine_ = lf == std::string_view::npos;
      at = stop;
      continue;
    }
    const char c = piece[at++];
    pending_ += c;
    const std::size_t quotes = pending_.find_first_not_of('>');
    if (quotes == std::string::npos) continue;
    const std::string_view rest = std::string_view(pending_).substr(quotes);
    if (rest.size() < kFrom.size() && kFrom.substr(0, rest.size()) == rest) continue;
    if (rest == kFrom) out_(">");
    out_(pending_);
    last_ = c;
    inLine_ = c != '\n';
    pending_.clear();
  }
}

void MboxForm::Finish() {
  if (!started_) StartMessage();
  if (!pending_.empty()) {
    out_(pending_);
    last_ = pending_.back();
    pending_.clear();
  }
  out_(last_ == '\n' ? "\n" : "\n\n");
  last_ = '\n';
  inLine_ = false;
}

}  // namespace telwire::cli
