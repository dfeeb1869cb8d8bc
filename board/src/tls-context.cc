#include "tls-context.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::board {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites, most preferred first; TLS 1.3 has only AEAD suites and keeps OpenSSL's.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Far more than any certificate chain or key.
constexpr off_t kMostPemBytes = 1024 * 1024;

// The text of a PEM file. Only a regular file is read: opening a pipe waits for a writer, and
// the board once stopped taking connections on a reload that waited so.
Outcome<std::string> read_pem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(Fault::bad_request, "cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  std::string problem;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    problem = "it is not a regular file (a pipe, device or folder)";
  } else if (info.st_size > kMostPemBytes) {
    problem = "it is larger than a certificate or key could be";
  } else {
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!problem.empty()) return fail(Fault::bad_request, "cannot read " + path + ": " + problem);
  return text;
}

// OpenSSL's reason, or what was expected when it gives none.
std::string reason(const boost::system::error_code& ec, const char* expected) {
  const std::string message = ec.message();
  if (message.empty() || message == "asio.ssl error") return expected;
  return message;
}

}  // namespace

Outcome<std::shared_ptr<ssl::context>> make_tls_context(const std::string& cert_file,
                                                        const std::string& key_file) {
  auto cert = read_pem(cert_file);
  if (!cert) return cert.failure();
  auto key = read_pem(key_file);
  if (!key) return key.failure();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
    return fail(Fault::internal, "cannot set up TLS: this OpenSSL lacks the needed suites");
  }
  SSL_CTX_set_options(
      native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A key with a passphrase is refused rather than asked for on a terminal nobody watches.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(cert.value()), ec);
  if (ec) {
    return fail(Fault::bad_request,
                "cannot use " + cert_file + ": " + reason(ec, "it holds no PEM certificate"));
  }
  context->use_private_key(boost::asio::buffer(key.value()), ssl::context::pem, ec);
  if (ec) {
    return fail(Fault::bad_request,
                "cannot use " + key_file + ": " + reason(ec, "it holds no PEM private key"));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return fail(Fault::bad_request,
                key_file + " is not the key of the certificate in " + cert_file);
  }
  return context;
}

}  // namespace tarnwick::board
