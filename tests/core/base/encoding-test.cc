// Base64 as the settings page's btoa writes it and its atob reads it.
#include "encoding.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Base64, WritesPaddedGroupsAndReadsLikeAtob) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");

  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"Zm9v", "foo"},
      {"Zg==", "f"},
      {"Zg", "f"},  // padding is optional
      {"Zm8", "fo"},
      {" Zm\n9v\t", "foo"},  // ASCII white space is dropped
      {"//4A", std::string("\xff\xfe\x00", 3)},
      {"", ""},
      {"Z", std::nullopt},  // no encoding has that length
      {"Zm9v=", std::nullopt},
      {"Zm-v", std::nullopt},  // base64url's alphabet is not atob's
      {"Zg=a", std::nullopt},
      {"Z\xc3\xa9g=", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace tarnwick
