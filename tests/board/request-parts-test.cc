// Reading request targets and headers.
#include "request-parts.h"

#include <gtest/gtest.h>

#include "member-names.h"

namespace tarnwick::board {
namespace {

// An absent name or a broken escape such as %2 or %zz gives nullopt, while a name without a value
// gives an empty string. A plus sign stays a plus, the first of two equal names wins, and names
// are decoded as well: re%70o matches repo.
TEST(RequestParts, QueryValuesArePercentDecoded) {
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"/tarnwick?user=ana&repo=github.com%2Fq%2Fr", "repo", "github.com/q/r"},
      {"/tarnwick?user=J%C3%BCrgen%20K&repo=r", "user", "J\xc3\xbcrgen K"},
      {"/tarnwick?user=a+b&repo=r", "user", "a+b"},
      {"/tarnwick?repo=&user=x", "repo", ""},
      {"/tarnwick?repo", "repo", ""},
      {"/tarnwick?repo=one&repo=two", "repo", "one"},
      {"/tarnwick?user=x", "repo", std::nullopt},
      {"/tarnwick", "repo", std::nullopt},
      {"/tarnwick?repo=%2", "repo", std::nullopt},
      {"/tarnwick?repo=%zz", "repo", std::nullopt},
      {"/tarnwick?re%70o=x", "repo", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.target, c.name), c.value) << c.target;
  EXPECT_EQ(target_path("/tarnwick?user=x"), "/tarnwick");
  EXPECT_EQ(target_path("/"), "/");
}

// The scheme matches in either case and blanks around the token are dropped. Hops count from the
// right end of the list: with 2, the middle of three entries is the client. Zero hops still picks
// the last entry.
TEST(RequestParts, BearerTokenAndForwardedFor) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), "");
  EXPECT_EQ(bearer_token("Bearer"), "");
  EXPECT_EQ(bearer_token(""), "");
  struct Case {
    std::string_view list;
    unsigned hops;
    std::string_view client;
  };
  // With fewer entries than proxies, the first.
  const Case cases[] = {
      {"1.1.1.1, 2.2.2.2", 1, "2.2.2.2"},
      {" 2001:db8::1 ", 1, "2001:db8::1"},
      {"", 1, ""},
      {"6.6.6.6,1.1.1.1, 2.2.2.2", 2, "1.1.1.1"},
      {"2.2.2.2", 3, "2.2.2.2"},
      {"1.1.1.1,2.2.2.2", 0, "2.2.2.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forwarded_client(c.list, c.hops), c.client) << c.list << " " << c.hops;
  }
}

// Numbering starts at 2 and takes the first free number. A suffix already in the name is not
// parsed, so a taken "ana (2)" becomes "ana (2) (2)" rather than "ana (3)".
TEST(MemberNames, TakenNamesGetANumber) {
  EXPECT_EQ(distinct_name("ana", {}), "ana");
  EXPECT_EQ(distinct_name("ana", {"ana"}), "ana (2)");
  EXPECT_EQ(distinct_name("ana", {"ana", "ana (2)", "ana (3)"}), "ana (4)");
  EXPECT_EQ(distinct_name("ana (2)", {"ana (2)"}), "ana (2) (2)");
}

}  // namespace
}  // namespace tarnwick::board
