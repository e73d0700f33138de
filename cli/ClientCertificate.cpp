#include "ClientCertificate.h"

#include <algorithm>

#include "Failure.h"
#include "LocalFile.h"
#include "Password.h"

namespace telwire::cli {
namespace {

// A PEM key that needs a pass phrase: PKCS #8's encrypted form, or the older Proc-Type header.
bool IsEncryptedKey(const std::string& path) {
  const std::string text = LocalFile::OpenForReading(path).ReadAll();
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

void CheckPins(const std::string& pins) {
  std::size_t start = 0;
  while (start <= pins.size()) {
    const std::size_t end = std::min(pins.find(';', start), pins.size());
    const std::string entry = pins.substr(start, end - start);
    if (entry.rfind("sha256//", 0) != 0 || entry.size() != 8 + 44)
      throw UsageError("--pinnedpubkey: \"" + entry +
                       "\" is not sha256// and the 44 characters of a base64 SHA-256");
    start = end + 1;
  }
}

}  // namespace

std::vector<OptionSpec> ClientCertificateOptions() {
  return {{"cert", 0, "FILE",
           "show the client certificate of FILE (PEM) to a server that asks\n"
           "for one (mutual TLS)",
           false, ValueKind::File},
          {"key",
           0,
           "FILE",
           "the private key of --cert (PEM; else --cert's FILE holds it)",
           false,
           ValueKind::File,
           {},
           "An encrypted key's pass phrase comes from TELWIRE_KEY_PASSWORD (removed from the\n"
           "environment once read) or is asked on the terminal."},
          {"pinnedpubkey", 0, "PINS",
           "the server's key must be one of PINS: sha256//BASE64 entries\n"
           "separated by \";\" (checked besides the chain, never instead)"}};
}

void AddClientCertificate(const Arguments& arguments, TlsOptions& options) {
  const auto cert = arguments.Value("cert");
  const auto key = arguments.Value("key");
  if (key && !cert) throw UsageError("--key needs --cert");
  if (cert) {
    const std::string keyFile = key ? *key : *cert;
    LocalFile::OpenForReading(*cert);  // closed at once: OpenSSL reads it itself
    options.certFile = *cert;
    if (key) options.keyFile = *key;
    if (IsEncryptedKey(keyFile)) {
      // Held for the run, so that the process stays undumpable while the options keep a copy.
      static Secret phrase;
      phrase = KeyPassPhrase(keyFile);
      options.keyPassword = phrase.text();
    }
  }
  if (const auto pins = arguments.Value("pinnedpubkey")) {
    CheckPins(*pins);
    options.pinnedKeys = *pins;
  }
}

}  // namespace telwire::cli
