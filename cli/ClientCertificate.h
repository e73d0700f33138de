#pragma once
// What every command's TLS shows and demands beyond the chain: --cert and --key (PEM; an
// encrypted key's pass phrase from TELWIRE_KEY_PASSWORD or the prompt, never the command line)
// for a server that asks for a client certificate, and --pinnedpubkey.

#include <telwire/Tls.h>

#include <vector>

#include "Arguments.h"

namespace telwire::cli {

/// The rows of --cert, --key and --pinnedpubkey.
std::vector<OptionSpec> ClientCertificateOptions();

/// Adds the options' client certificate, key and pinned keys to the TLS options. Throws a
/// LocalFile Failure on a file that cannot be read, a usage Failure on a pin that is not
/// "sha256//BASE64" or a --key without --cert.
void AddClientCertificate(const Arguments& arguments, TlsOptions& options);

}  // namespace telwire::cli
