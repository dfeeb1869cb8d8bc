/*
 * Decides from the options alone whether tokens need a warning: a certificate, a trusted proxy or
 * a loopback host each silences it.
 */
#include "listen-warning.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarnwick::board {
namespace {

bool is_loopback_host(const std::string& host) {
  if (boost::algorithm::iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::string> plain_http_warning(const Options& options) {
  if (!options.tls_cert.empty() || options.trust_forwarded_for) return std::nullopt;
  if (is_loopback_host(options.host)) return std::nullopt;
  return "warning: listening on " + options.host +
         " without TLS: members' tokens would cross the network in the clear. Serve HTTPS "
         "with --tls-cert and --tls-key, or put the board behind a TLS reverse proxy and pass "
         "--trust-forwarded-for.";
}

}  // namespace tarnwick::board
