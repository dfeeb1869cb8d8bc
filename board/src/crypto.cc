/*
 * Makes the board's random secrets and identifiers with OpenSSL and turns bytes into digests and
 * text. The generators draw from random_bytes() and pass its failure on, so a caller never gets a
 * value made without randomness.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>

namespace tarnwick::board {
namespace {

Outcome<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return fail(Fault::internal, "no random bytes available");
  }
  return bytes;
}

std::string base64url(std::string_view bytes) {
  // Room for whole groups of four characters and the terminating zero that EVP_EncodeBlock adds
  // but does not count. For 32 bytes that is 45, of which 44 are kept; dropping one '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

Outcome<std::string> new_token() {
  auto bytes = random_bytes(32);
  if (!bytes) return bytes.failure();
  return base64url(bytes.value());
}

Outcome<std::string> new_invite_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 252 is the largest multiple of 36 below 256; bytes above it are redrawn.
  static constexpr unsigned kLimit = 252;
  std::string code;
  while (code.size() < 8) {
    auto bytes = random_bytes(16);
    if (!bytes) return bytes.failure();
    for (char b : bytes.value()) {
      const unsigned v = static_cast<unsigned char>(b);
      // Each character comes from exactly 7 byte values (252 / 36); byte 251 gives 251 % 36 = 35,
      // the '9'. Sixteen bytes usually hold more than eight usable ones, hence the size test.
      if (v < kLimit && code.size() < 8) code.push_back(kAlphabet[v % kAlphabet.size()]);
    }
  }
  return code;
}

Outcome<std::string> new_public_id() {
  auto bytes = random_bytes(16);
  if (!bytes) return bytes.failure();
  return to_hex(bytes.value());
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  // The length is given because a digest may contain zero bytes.
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string to_hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    // char may be signed; without the cast a byte such as 0xAF could become a huge index instead
    // of giving "af".
    const unsigned v = static_cast<unsigned char>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0xF]);
  }
  return out;
}

}  // namespace tarnwick::board
