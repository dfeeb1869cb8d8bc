#include "tls-context.h"

#include <openssl/ssl.h>

namespace tarnwick::board {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites, most preferred first; TLS 1.3 has only AEAD suites and keeps OpenSSL's.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Outcome<std::shared_ptr<ssl::context>> make_tls_context(const std::string& cert_file,
                                                        const std::string& key_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
    return fail(Fault::internal, "cannot set up TLS: this OpenSSL lacks the needed suites");
  }
  SSL_CTX_set_options(
      native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) return fail(Fault::bad_request, "cannot read " + cert_file + ": " + ec.message());
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return fail(Fault::bad_request, "cannot read " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    return fail(Fault::bad_request,
                key_file + " is not the key of the certificate in " + cert_file);
  }
  return context;
}

}  // namespace tarnwick::board
