/*
 * Reads authentication challenges out of a header field value and builds the value that answers a
 * Digest one. Parsing walks the text once with a reader that holds a single position, splitting it
 * into schemes that carry either one token68 or a list of parameters. The answer takes its realm,
 * nonce, opaque, qop and algorithm from such a parsed challenge, hashes them with the login and
 * the request, and comes back empty when no answer can be given.
 */
#include "telwire/HttpAuthentication.h"

#include <cstring>

#include "http/HttpText.h"
#include "telwire/Digest.h"

namespace telwire {
namespace {

bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL of its set, so '\0' is ruled out first. Loops over
  // Peek() depend on this to stop at the end of the text.
  return IsLetterOrDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken68Char(char c) {
  return IsLetterOrDigit(c) || (c != '\0' && std::strchr("-._~+/", c) != nullptr);
}

// A reading of a field value, position by position.
class ChallengeReader {
 public:
  explicit ChallengeReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ >= text_.size(); }
  // Past the end this gives '\0', so callers need no range check of their own. A NUL inside the
  // text looks the same; only AtEnd() tells them apart.
  char Peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  void SkipSpaces() {
    while (Peek() == ' ' || Peek() == '\t') ++at_;
  }
  void SkipSpacesAndCommas() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == ',') ++at_;
  }
  std::string_view Token() {
    const std::size_t start = at_;
    while (IsTokenChar(Peek())) ++at_;
    return text_.substr(start, at_ - start);
  }
  // A name, spaces and "=" follow here, and not a token68's trailing "=" alone.
  bool AtParameter() const {
    std::size_t i = at_;
    if (!IsTokenChar(CharAt(i))) return false;
    while (IsTokenChar(CharAt(i))) ++i;
    while (CharAt(i) == ' ' || CharAt(i) == '\t') ++i;
    if (CharAt(i) != '=') return false;
    ++i;
    while (CharAt(i) == ' ' || CharAt(i) == '\t') ++i;
    // "abc==" and "abc=" followed by a comma or the end are left to Token68. An unquoted empty
    // value is therefore not taken for a parameter.
    return CharAt(i) != '=' && CharAt(i) != ',' && CharAt(i) != '\0';
  }
  // A token68 that ends the challenge (at the end or before a comma).
  bool Token68(std::string& value) {
    std::size_t i = at_;
    while (IsToken68Char(CharAt(i))) ++i;
    if (i == at_) return false;
    while (CharAt(i) == '=') ++i;
    // i stays at the end of the value while end runs over trailing blanks, so "abc== , Basic"
    // yields "abc==" and leaves the position on the comma. On failure neither value nor the
    // position changes.
    std::size_t end = i;
    while (CharAt(end) == ' ' || CharAt(end) == '\t') ++end;
    if (CharAt(end) != ',' && CharAt(end) != '\0') return false;
    value = text_.substr(at_, i - at_);
    at_ = end;
    return true;
  }
  // name BWS "=" BWS ( token / quoted-string ); false when it is not one.
  bool Parameter(std::pair<std::string, std::string>& parameter) {
    // Names are stored in lower case; values keep their case.
    parameter.first = LowerCased(Token());
    SkipSpaces();
    if (Peek() != '=') return false;
    ++at_;
    SkipSpaces();
    parameter.second.clear();
    if (Peek() != '"') {
      parameter.second = Token();
      return !parameter.second.empty();
    }
    // RFC 9110 5.6.4: a quoted-string; a backslash quotes the next character.
    for (++at_;; ++at_) {
      const char c = Peek();
      // Tested before the character is used, since a '\0' from Peek() may be a real byte. Running
      // out of text means the closing quote is missing.
      if (AtEnd()) return false;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (at_ + 1 >= text_.size()) return false;
        // Steps onto the escaped character, which is then appended whatever it is: a\"b is stored
        // as a"b.
        ++at_;
      }
      parameter.second += Peek();
    }
  }

 private:
  char CharAt(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  std::string_view text_;
  std::size_t at_ = 0;
};

std::string Hash(std::string_view algorithm, std::string_view bytes) {
  return algorithm == "sha-256" ? Sha256Hex(bytes) : Md5Hex(bytes);
}

// A quoted-string of the value, its quotes and backslashes escaped.
std::string Quoted(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The qop list names "auth".
bool OffersAuth(std::string_view qop) {
  while (!qop.empty()) {
    const std::size_t comma = qop.find(',');
    // Whole list items are compared, so "auth-int" alone does not count while "auth-int, auth"
    // does.
    if (EqualNoCase(WithoutSpaces(qop.substr(0, comma)), "auth")) return true;
    qop = comma == std::string_view::npos ? std::string_view() : qop.substr(comma + 1);
  }
  return false;
}

}  // namespace

// The first parameter of that name wins. An absent one and an empty one both give "".
std::string HttpChallenge::Parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters)
    if (EqualNoCase(key, name)) return value;
  return "";
}

std::vector<HttpChallenge> ParseChallenges(std::string_view value) {
  std::vector<HttpChallenge> challenges;
  ChallengeReader reader(value);
  for (;;) {
    reader.SkipSpacesAndCommas();
    if (reader.AtEnd()) return challenges;
    HttpChallenge challenge;
    challenge.scheme = reader.Token();
    if (challenge.scheme.empty()) return challenges;
    // Kept before the blanks are skipped: only a scheme followed by a blank can carry data. In
    // "Negotiate, Basic realm=x" the first scheme ends at its comma with nothing attached.
    const char after = reader.Peek();
    reader.SkipSpaces();
    if ((after == ' ' || after == '\t') && !reader.AtParameter()) {
      reader.Token68(challenge.token68);
    } else if (after == ' ' || after == '\t') {
      for (;;) {
        std::pair<std::string, std::string> parameter;
        if (!reader.Parameter(parameter)) {
          // A malformed parameter ends the whole parse, but the challenge keeps the parameters
          // read before it.
          challenges.push_back(std::move(challenge));
          return challenges;
        }
        challenge.parameters.push_back(std::move(parameter));
        reader.SkipSpaces();
        if (reader.Peek() != ',') break;
        reader.SkipSpacesAndCommas();
        // A comma separates both parameters and challenges. In "Basic realm=x, Digest nonce=y" the
        // word after the comma is followed by another name, not "=", so it begins a new challenge.
        if (!reader.AtParameter()) break;
      }
    }
    challenges.push_back(std::move(challenge));
    reader.SkipSpaces();
    // A token character is allowed here because the comma before the next scheme may already have
    // been consumed.
    if (!reader.AtEnd() && reader.Peek() != ',' && !IsTokenChar(reader.Peek())) return challenges;
  }
}

// The scheme is not checked here, so the caller has to pass a Digest challenge.
std::string DigestAuthorization(const HttpChallenge& challenge, const HttpLogin& login,
                                std::string_view method, std::string_view target,
                                std::string_view cnonce, std::string_view count) {
  std::string algorithm = LowerCased(challenge.Parameter("algorithm"));
  if (algorithm.empty()) algorithm = "md5";
  // "md5-sess" gives the base "md5"; a bare "-sess" is no session and is refused below as an
  // unknown algorithm.
  const bool session = algorithm.size() > 5 && algorithm.ends_with("-sess");
  const std::string base = session ? algorithm.substr(0, algorithm.size() - 5) : algorithm;
  if (base != "md5" && base != "sha-256") return "";
  const std::string qop = challenge.Parameter("qop");
  if (!qop.empty() && !OffersAuth(qop)) return "";
  const std::string realm = challenge.Parameter("realm");
  const std::string nonce = challenge.Parameter("nonce");
  const std::string opaque = challenge.Parameter("opaque");
  // Nothing of the server's may add a line to the request.
  for (const std::string_view part :
       {std::string_view(realm), std::string_view(nonce), std::string_view(opaque),
        std::string_view(login.user), target, cnonce, count})
    if (HoldsLineBreak(part)) return "";
  // RFC 7616 3.4.2 and 3.4.3.
  std::string a1 = Hash(base, login.user + ":" + realm + ":" + login.password.text());
  // The session form hashes the first digest again with both nonces, so cnonce counts here even
  // without a qop.
  if (session) a1 = Hash(base, a1 + ":" + nonce + ":" + std::string(cnonce));
  const std::string a2 = Hash(base, std::string(method) + ":" + std::string(target));
  const std::string response = qop.empty()
                                   ? Hash(base, a1 + ":" + nonce + ":" + a2)
                                   : Hash(base, a1 + ":" + nonce + ":" + std::string(count) + ":" +
                                                    std::string(cnonce) + ":auth:" + a2);
  if (a1.empty() || response.empty()) return "";
  // The hashes use the unescaped values; escaping is applied only to the text sent. The algorithm
  // is repeated in the server's own spelling.
  std::string value =
      "Digest username=" + Quoted(login.user) + ", realm=" + Quoted(realm) +
      ", uri=" + Quoted(target) + ", algorithm=" +
      (challenge.Parameter("algorithm").empty() ? "MD5" : challenge.Parameter("algorithm")) +
      ", nonce=" + Quoted(nonce);
  // count and cnonce must be the same text that went into the response hash, and they are sent
  // only when the challenge had a qop.
  if (!qop.empty())
    value += ", nc=" + std::string(count) + ", cnonce=" + Quoted(cnonce) + ", qop=auth";
  value += ", response=" + Quoted(response);
  if (!opaque.empty()) value += ", opaque=" + Quoted(opaque);
  return value;
}

}  // namespace telwire
