#pragma once
// What a TLS client shows and demands beyond the chain: its own certificate and key for a
// server that asks for one (mutual TLS), and the server keys pinned by the caller. Not installed.

#include <openssl/ssl.h>

#include <string>

#include "telwire/Tls.h"

namespace telwire {

/// Loads the options' client certificate (with any intermediates after it) and private key
/// into the context, an encrypted key opened with the options' pass phrase; empty when it
/// did or there is none, else why not.
std::string LoadClientIdentity(SSL_CTX* context, const TlsOptions& options);

/// Why the server's key is none of the pinned ones ("sha256//BASE64;..."); empty when it is
/// one of them or none is pinned.
std::string PinnedKeyFailure(SSL* ssl, const std::string& pins);

/// What a kept session must share with a later connection besides the CA file: the client
/// identity and the pins.
std::string IdentityKey(const TlsOptions& options);

}  // namespace telwire
