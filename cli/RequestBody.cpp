/*
 * Builds the request's body from the get command's data options, and reads the byte ranges of -r.
 * SetRequestBody picks one kind of body: form parts if there are any, else JSON, else URL-encoded
 * data, and with none of them it leaves the request alone. FormPart, PostBody and UrlEncodedData
 * read one option's text each, fetching files or standard input where it names them. JSON and
 * URL-encoded bodies are held whole in memory, while a form's "@" files are streamed.
 */
#include "RequestBody.h"

#include <telwire/AsciiText.h>
#include <telwire/HttpForm.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "Failure.h"
#include "LocalFile.h"

namespace telwire::cli {
namespace {

// Header names are the same in either case, so a user's "content-type" counts as Content-Type.
bool HasField(const std::vector<HttpField>& fields, std::string_view name) {
  for (const HttpField& field : fields)
    if (EqualNoCase(field.name, name)) return true;
  return false;
}

// A file's bytes whole, or standard input's for "-".
std::string FileBytes(const std::string& path) {
  LocalFile file = path == "-" ? LocalFile::StandardInput() : LocalFile::OpenForReading(path);
  return file.ReadAll();
}

// -d TEXT, or -d @FILE (the file's bytes as they are), or -d @- (standard input).
std::string PostBody(const std::string& data) {
  return !data.empty() && data[0] == '@' ? FileBytes(data.substr(1)) : data;
}

// RFC 3986 2.3: only the unreserved characters stand for themselves.
std::string PercentEncoded(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // char may be signed, and a negative value would index before the digits. The byte C3 gives 12
    // and 3, so "%C3"; a space gives "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    }
  }
  return encoded;
}

// A word of a -F value from at: a double-quoted one (a backslash keeps the next character as
// it is), or one up to the next ";". At ends after it.
std::string FormWord(const std::string& text, std::size_t& at, const std::string& shown) {
  // On return, at is on a ";" or at the end of the text, which the loop in FormPart relies on.
  // Quotes are what let a ";" be part of a word.
  std::string word;
  if (at < text.size() && text[at] == '"') {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      word += text[at];
    }
    if (at >= text.size()) throw UsageError("-F \"" + shown + "\": a quote is not closed");
    ++at;
    if (at < text.size() && text[at] != ';')
      throw UsageError("-F \"" + shown + "\": \";\" or the end must follow a quoted word");
    return word;
  }
  const std::size_t end = std::min(text.find(';', at), text.size());
  word = text.substr(at, end - at);
  at = end;
  return word;
}

// The part's bytes from the file: standard input held whole (its length must be known before
// the body goes), any other file streamed from the disk.
void SetFileBytes(HttpFormPart& part, const std::string& path) {
  if (path == "-") {
    std::string bytes = LocalFile::StandardInput().ReadAll();
    // The length is taken before the bytes are moved away.
    part.length = bytes.size();
    part.bytes = BodyFromBytes(std::move(bytes));
    return;
  }
  part.length = static_cast<std::uint64_t>(LocalFile::OpenOrdinary(path).Size());
  part.bytes = LocalFile::Reopening(path, true);
}

}  // namespace

std::string UrlEncodedData(const std::string& text) {
  // The first "=" or "@" decides: "q=a b" gives "q=a%20b", "=a&b" gives "a%26b" without the sign,
  // and "q@FILE" encodes the file's bytes. The name goes out as it was written.
  const std::size_t at = text.find_first_of("=@");
  if (at == std::string::npos) return PercentEncoded(text);
  const std::string name = text.substr(0, at);
  const std::string rest = text.substr(at + 1);
  const std::string content = PercentEncoded(text[at] == '@' ? FileBytes(rest) : rest);
  return name.empty() ? content : name + "=" + content;
}

HttpFormPart FormPart(const std::string& text, bool literal) {
  const std::string option = literal ? "--form-string" : "-F";
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0)
    throw UsageError(option + " \"" + text + "\" is not NAME=CONTENT");
  HttpFormPart part;
  part.name = text.substr(0, equals);
  // --form-string takes all that follows the first "=" as it is, so "@", "<" and ";" have no
  // meaning there.
  if (literal) {
    part.value = text.substr(equals + 1);
    return part;
  }
  std::size_t at = equals + 1;
  // Steps over the "@" or "<", so that the word after it is the path alone.
  const char kind = at < text.size() && (text[at] == '@' || text[at] == '<') ? text[at++] : '=';
  const std::string content = FormWord(text, at, text);
  bool namedFile = false;
  while (at < text.size()) {
    ++at;  // the ";"
    // This "=" may belong to a later word. In "f=@a;foo;type=x" the key is first read as
    // "foo;type", which is not known, so just "foo" is skipped and the next round reads type=x.
    const std::size_t is = text.find('=', at);
    const std::string key = text.substr(at, is == std::string::npos ? is : is - at);
    if (is == std::string::npos || (key != "type" && key != "filename")) {
      const std::string skipped = text.substr(at, std::min(text.find(';', at), text.size()) - at);
      std::cerr << "telwire get: -F \"" << part.name << "\": skipped \"" << skipped
                << "\" (only type= and filename= are read)\n";
      // Stops on the ";" and not after it, because the loop steps over one at its top.
      at = std::min(text.find(';', at), text.size());
      continue;
    }
    at = is + 1;
    const std::string value = FormWord(text, at, text);
    if (key == "type") {
      RefuseLineBreaks(value, "-F's type");
      part.type = value;
    } else {
      part.fileName = value;
      namedFile = true;
    }
  }
  if (kind == '@') {
    SetFileBytes(part, content);
    // "dir/a.txt" sends "a.txt". Without a slash, npos + 1 is 0 and the whole path is the name. A
    // filename= keeps its value even when that is empty.
    if (!namedFile) part.fileName = content.substr(content.find_last_of('/') + 1);
  } else {
    part.value = kind == '<' ? FileBytes(content) : content;
  }
  return part;
}

std::vector<HttpByteRange> ParseRanges(const std::string& text) {
  std::vector<HttpByteRange> ranges;
  const auto number = [&](const std::string& digits) {
    return static_cast<std::uint64_t>(ParseNumber(digits, "-r's position", 0, INT64_MAX / 2));
  };
  // at may equal the size, so an empty text or a trailing comma still yields a last, empty piece,
  // which is refused below.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string piece = text.substr(at, end - at);
    const std::size_t dash = piece.find('-');
    if (dash == std::string::npos || (dash == 0 && piece.size() == 1))
      throw UsageError("-r \"" + text + "\": each range is FIRST-LAST, FIRST- or -COUNT");
    HttpByteRange range;
    // "0-99" sets both ends, "500-" only the first, and "-5" only last, where it is a count of
    // bytes from the end.
    if (dash > 0) range.first = number(piece.substr(0, dash));
    if (dash + 1 < piece.size()) range.last = number(piece.substr(dash + 1));
    if (range.first && range.last && *range.last < *range.first)
      throw UsageError("-r \"" + piece + "\" ends before it begins");
    // Without a first position the piece is "-" and at least one more character, so last has been
    // set.
    if (!range.first && *range.last == 0) throw UsageError("-r \"-0\" holds no bytes");
    ranges.push_back(range);
    at = end + 1;
  }
  return ranges;
}

// The fields of the user's -H lines must be in the request before this runs, or the defaults for
// Accept and Content-Type are added beside them.
void SetRequestBody(const Arguments& arguments, HttpRequest& request) {
  const auto forms = arguments.InOrder({"form", "form-string"});
  if (!forms.empty()) {
    std::vector<HttpFormPart> parts;
    for (const auto& [option, text] : forms) parts.push_back(FormPart(text, option != "form"));
    if (const Outcome attached = AttachForm(request, parts); !attached)
      throw UsageError(attached.message);
    return;
  }
  std::string body;
  std::string type = "application/x-www-form-urlencoded";
  if (const auto json = arguments.Values("json"); !json.empty()) {
    // curl's --json: the pieces one after another, as they are.
    for (const std::string& piece : json) body += PostBody(piece);
    type = "application/json";
    if (!HasField(request.fields, "Accept")) request.fields.push_back({"Accept", type});
  } else {
    const auto pieces = arguments.InOrder({"data", "data-urlencode"});
    if (pieces.empty()) return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& [option, text] = pieces[i];
      // Goes by position and not by whether the body is empty: "a=1" and "b=2" give "a=1&b=2", and
      // an empty first piece still gets its "&".
      if (i > 0) body += '&';
      body += option == "data" ? PostBody(text) : UrlEncodedData(text);
    }
  }
  request.method = HttpMethod::Post;
  // Must come before the move below, after which body's size means nothing.
  request.bodyLength = body.size();
  // The request's body holds the bytes from now on: one copy of them, however large.
  request.body = BodyFromBytes(std::move(body));
  // curl's default, which a -H line may replace.
  if (!HasField(request.fields, "Content-Type")) request.fields.push_back({"Content-Type", type});
}

}  // namespace telwire::cli
