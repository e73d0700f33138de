/*
 * Turns a -w format into a list of parts once, then writes them in order for each transfer's
 * facts. FromOption finds the format's text, and the constructor splits it and refuses unknown
 * names, so Write meets only names from kVariables. Each Write starts at standard output and holds
 * one lock, shared by all WriteOut objects, until its last part is out.
 */
#include "WriteOut.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

// Keep this list in step with ValueOf: a name added here without a branch there would print the
// error message instead.
constexpr const char* kVariables[] = {
    "http_code",       "size_download",      "size_upload", "time_total",    "time_connect",
    "time_appconnect", "time_starttransfer", "header_json", "url_effective", "num_redirects",
    "content_type",    "exitcode",           "errormsg"};

// Seconds as curl writes them: six decimals.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

bool IsVariable(const std::string& name) {
  return std::find(std::begin(kVariables), std::end(kVariables), name) != std::end(kVariables);
}

// As curl's: \n, \r and \t, and \\ for one backslash; any other backslash stays as it is.
char Escaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '\\': return '\\';
    // 0 tells the constructor that this is no escape, and the backslash is then kept as ordinary
    // text.
    default: return 0;
  }
}

// A text within a JSON string (RFC 8259 7): quotes, backslashes and control characters
// escaped, every other byte as it is.
void AppendJsonText(std::string& json, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        // Without the cast, a UTF-8 byte above 0x7F would be negative where char is signed, and so
        // be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          json += escaped;
        } else {
          json += c;
        }
    }
  }
}

std::string_view WithoutBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The header as curl's %{header_json} writes it: each field's name in lower case once, in the
// order first sent, with the list of its values; a name a line.
std::string HeaderJson(const std::vector<std::string>& fields) {
  // The values are views into the lines of fields, which outlive this list; the names are copies
  // because they are lowered. A linear search keeps the order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> named;
  for (const std::string& line : fields) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The view is made before substr: std::string's own substr would give a temporary, and the
    // stored view would outlive it.
    const std::string_view value = WithoutBlanks(std::string_view(line).substr(colon + 1));
    const auto known = std::find_if(named.begin(), named.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (known != named.end())
      known->second.push_back(value);
    else
      named.push_back({name, {value}});
  }
  // "Set-Cookie: a=1" and "set-cookie: b=2" come out as one entry, "set-cookie":["a=1","b=2"]. No
  // fields at all gives "{", a line end and "}".
  std::string json = "{";
  for (std::size_t i = 0; i < named.size(); ++i) {
    json += i == 0 ? "\"" : ",\n\"";
    AppendJsonText(json, named[i].first);
    json += "\":[";
    for (std::size_t v = 0; v < named[i].second.size(); ++v) {
      json += v == 0 ? "\"" : ",\"";
      AppendJsonText(json, named[i].second[v]);
      json += '"';
    }
    json += ']';
  }
  return json + "\n}";
}

std::string ValueOf(const std::string& name, const TransferFacts& facts) {
  if (name == "http_code") {
    char code[8];
    // At least three digits, so a transfer that got no answer, with httpCode still 0, shows "000".
    std::snprintf(code, sizeof code, "%03d", facts.httpCode);
    return code;
  }
  if (name == "size_download") return std::to_string(facts.downloaded);
  if (name == "size_upload") return std::to_string(facts.uploaded);
  if (name == "time_total") return Seconds(facts.seconds);
  if (name == "time_connect") return Seconds(facts.connectSeconds);
  if (name == "time_appconnect") return Seconds(facts.secureSeconds);
  if (name == "time_starttransfer") return Seconds(facts.headerSeconds);
  if (name == "header_json") return HeaderJson(facts.fields);
  if (name == "url_effective") return facts.url;
  if (name == "num_redirects") return std::to_string(facts.redirects);
  if (name == "content_type") return facts.contentType;
  if (name == "exitcode") return std::to_string(facts.exitCode);
  return facts.error;  // errormsg
}

void WriteAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;  // a closed output: nothing more to tell it
    // write may take only a part of the text; the next round goes on from the first byte not yet
    // taken.
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

WriteOut WriteOut::FromOption(const std::string& value) {
  if (value.empty() || value[0] != '@') return WriteOut(value);
  const std::string path = value.substr(1);
  LocalFile file = path == "-" ? LocalFile::StandardInput() : LocalFile::OpenForReading(path);
  return WriteOut(file.ReadAll());
}

WriteOut::WriteOut(const std::string& format) {
  std::string text;
  // Closes the current run of literal text as one part. It must run before any other part is
  // added, or the text would land after it.
  const auto flush = [&] {
    if (!text.empty()) parts_.push_back({Piece::Text, text});
    text.clear();
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '\\' && i + 1 < format.size() && Escaped(format[i + 1]) != 0) {
      text += Escaped(format[++i]);
    } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      text += '%';
      ++i;
    } else if (c == '%' && i + 1 < format.size() && format[i + 1] == '{') {
      const std::size_t end = format.find('}', i + 2);
      if (end == std::string::npos) throw UsageError("-w: \"%{\" without its \"}\"");
      const std::string name = format.substr(i + 2, end - i - 2);
      flush();
      if (name == "stdout")
        parts_.push_back({Piece::ToOutput, ""});
      else if (name == "stderr")
        parts_.push_back({Piece::ToError, ""});
      else if (IsVariable(name))
        parts_.push_back({Piece::Variable, name});
      else
        throw UsageError("-w: no variable \"" + name.substr(0, 40) + "\"");
      // Stops on the "}", which the loop's ++i then steps over.
      i = end;
    } else {
      // A lone "%" and a backslash at the format's end also come here and stay as they are.
      text += c;
    }
  }
  // Text after the last variable is still pending here and would be lost otherwise.
  // "%{http_code}\n%{stderr}x" ends as four parts: variable, line end, switch to standard error,
  // "x".
  flush();
}

void WriteOut::Write(const TransferFacts& facts) const {
  // Transfers side by side each write their line whole.
  static std::mutex writing;
  const std::lock_guard lock(writing);
  // Local to the call, so a "%{stderr}" in the format does not carry over to the next transfer's
  // line.
  int fd = STDOUT_FILENO;
  for (const Part& part : parts_) {
    switch (part.piece) {
      case Piece::Text: WriteAll(fd, part.text); break;
      case Piece::Variable: WriteAll(fd, ValueOf(part.text, facts)); break;
      case Piece::ToOutput: fd = STDOUT_FILENO; break;
      case Piece::ToError: fd = STDERR_FILENO; break;
    }
  }
}

}  // namespace telwire::cli
