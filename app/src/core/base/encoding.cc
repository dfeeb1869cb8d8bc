/*
 * Wraps OpenSSL's block functions for base64, which take int lengths and work in groups of four
 * digits. The code around them cuts long input into pieces, drops white space and evens out the
 * padding.
 */
#include "encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace tarnwick {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: long inputs go in pieces of whole groups.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  // Each piece but the last is a multiple of three bytes, so padding can appear only at the very
  // end.
  for (std::size_t pos = 0; pos < bytes.size(); pos += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - pos);
    // One extra byte holds the NUL that EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9.
    std::string piece(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(piece.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                        static_cast<int>(n));
    out.append(piece.data(), static_cast<std::size_t>(std::max(written, 0)));
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string data;
  data.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    data += c;
  }
  // "YQ==" loses its padding here, while "YQ=" keeps the sign and fails the digit check below.
  if (data.size() % 4 == 0) {
    if (data.ends_with("==")) {
      data.resize(data.size() - 2);
    } else if (data.ends_with("=")) {
      data.resize(data.size() - 1);
    }
  }
  const auto is_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  if (data.size() % 4 == 1 || data.size() > INT_MAX / 2 ||
      !std::all_of(data.begin(), data.end(), is_digit))
    return std::nullopt;
  // OpenSSL decodes whole groups of four and counts padding as zero bytes.
  const std::size_t padding = (4 - data.size() % 4) % 4;
  data.append(padding, '=');
  std::string out(data.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
  if (decoded < 0) return std::nullopt;
  // "YQ" was padded to "YQ==" and decodes to 3 bytes; less 2 for padding, 1 remains.
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

}  // namespace tarnwick
