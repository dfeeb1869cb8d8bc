#pragma once

#include "asio.h"

#include <memory>
#include <string>

#include "outcome.h"

namespace tarnwick::board {

// A server context for the PEM certificate chain and key in these files: TLS 1.3, and TLS 1.2
// with forward-secret AEAD suites only (ECDHE with AES-GCM or ChaCha20-Poly1305), in the
// server's order of preference. Fails when a file cannot be read or the key does not belong
// to the certificate; each message names the file and says why. Reads regular files only.
Outcome<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const std::string& cert_file,
                                                                     const std::string& key_file);

}  // namespace tarnwick::board
