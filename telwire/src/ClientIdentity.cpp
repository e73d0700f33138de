/*
 * Loads a client certificate and key into a TLS context and compares a server's public key with a
 * pinned list. Both checks report through text: empty means success or nothing configured,
 * anything else is the message. The two work at different times, the loader on an SSL_CTX, the pin
 * check on an SSL that already holds the peer's certificate. No state is kept here beyond
 * OpenSSL's own error queue.
 */
#include "ClientIdentity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

namespace telwire {
namespace {

std::string Reason() {
  const unsigned long code = ERR_peek_last_error();
  // Emptied after the peek, so that this failure cannot be taken for the reason of a later one.
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// OpenSSL asks for an encrypted key's pass phrase through this.
int PassPhrase(char* buffer, int size, int, void* data) {
  const auto* phrase = static_cast<const std::string*>(data);
  // A phrase longer than OpenSSL's buffer is refused, not cut; the length returned counts no
  // terminating NUL.
  if (phrase == nullptr || phrase->size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, phrase->data(), phrase->size());
  return static_cast<int>(phrase->size());
}

// RFC 7469 2.4: the SHA-256 of the DER SubjectPublicKeyInfo, in base64.
std::string KeyPin(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
  if (length <= 0) return "";
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<std::size_t>(length), hash, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return "";
  // A 32-byte hash needs 4 * ((32 + 2) / 3) = 44 characters; the extra one holds the NUL that
  // EVP_EncodeBlock appends, and the resize drops it.
  std::string base64(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), hash,
                                      static_cast<int>(size));
  base64.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return base64;
}

}  // namespace

std::string LoadClientIdentity(SSL_CTX* context, const TlsOptions& options) {
  if (options.certFile.empty()) return "";
  // Without a key file of its own, the key is read from the certificate's PEM file.
  const std::string& keyFile = options.keyFile.empty() ? options.certFile : options.keyFile;
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context, options.certFile.c_str()) != 1)
    return "The client certificate " + options.certFile + " could not be read: " + Reason();
  SSL_CTX_set_default_passwd_cb(context, PassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(context,
                                         const_cast<std::string*>(&options.keyPassword.text()));
  const bool loaded = SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  // The pass phrase is the caller's, and lives no longer than the call.
  SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
  if (!loaded) return "The client key " + keyFile + " could not be read: " + Reason();
  if (SSL_CTX_check_private_key(context) != 1)
    return "The client key " + keyFile + " does not match the certificate " + options.certFile;
  return "";
}

std::string PinnedKeyFailure(SSL* ssl, const std::string& pins) {
  if (pins.empty()) return "";
  X509* certificate = SSL_get1_peer_certificate(ssl);
  const std::string pin = certificate != nullptr ? KeyPin(certificate) : "";
  X509_free(certificate);
  // An unreadable key fails the check, so a configured pin is not skipped.
  if (pin.empty()) return "The server's public key could not be read to check the pinned keys";
  std::string_view rest = pins;
  while (!rest.empty()) {
    const std::size_t semicolon = rest.find(';');
    std::string_view entry = rest.substr(0, semicolon);
    // Without the npos test, npos + 1 would wrap to 0 and the last entry would repeat forever.
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // The prefix test must come first: substr(8) throws on an entry shorter than 8 characters.
    if (entry.substr(0, 8) == "sha256//" && entry.substr(8) == pin) return "";
  }
  return "The server's public key (sha256//" + pin + ") is none of the pinned keys";
}

std::string IdentityKey(const TlsOptions& options) {
  // The line feeds keep neighbouring fields apart: "a" with "bc" differs from "ab" with "c".
  return options.certFile + '\n' + options.keyFile + '\n' + options.pinnedKeys;
}

}  // namespace telwire
