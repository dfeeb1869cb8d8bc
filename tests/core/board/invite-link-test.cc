/*
 * Tests reading and writing invites and checking a typed board address. An invite may come as a
 * bare code, as a base64 payload or inside a link's join parameter, and all three forms lead to
 * the same fields. Links written here are read back by the same parser, and one link in the page's
 * own format shows that the two sides agree.
 */
#include "invite-link.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(InviteLink, ReadsWhatThePageWritesAndWhatThisWrites) {
  // The page: btoa(JSON.stringify({url, c, r, n})), one byte per character (Latin-1).
  const std::string page_link =
      "http://127.0.0.1:8787/?join="
      "eyJ1cmwiOiJodHRwOi8vMTI3LjAuMC4xOjg3ODciLCJjIjoiQUJDRDEyMzQi"
      "LCJyIjoiZ2l0aHViLmNvbS9xL3AiLCJuIjoiWm/rIn0=";
  // The name arrives as Latin-1, where ë is the single byte EB, and has to be turned into UTF-8.
  // Invite takes code, repository, name and address in that order, whereas invite_link takes the
  // address first.
  EXPECT_EQ(parse_invite(page_link),
            (Invite{"ABCD1234", "github.com/q/p", "Zo\u00eb", "http://127.0.0.1:8787"}));

  // Names beyond Latin-1, which the page's btoa cannot write, go as JSON escapes.
  const std::string own = invite_link("https://b.example/", "WXYZ5678", "r", "\u674e \U0001F7E2");
  EXPECT_EQ(own.rfind("https://b.example/?join=", 0), 0u) << own;
  // The cast matters: where char is signed, a byte from 0x80 up would be negative and pass the
  // comparison unnoticed.
  for (const char c : own) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << own;
  EXPECT_EQ(parse_invite(own),
            (Invite{"WXYZ5678", "r", "\u674e \U0001F7E2", "https://b.example/"}));
}

TEST(InviteLink, AcceptsWhatThePageAcceptsAndNothingElse) {
  const std::string payload = "eyJjIjoiQUJDRDEyMzQifQ";  // {"c":"ABCD1234"}, padding dropped
  const struct {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"abcd1234", "ABCD1234"},
      {"  https://x.example/?join=abcd1234&more=1 ", "ABCD1234"},
      {payload, "ABCD1234"},
      {"https://x.example/board?a=1&join=" + payload, "ABCD1234"},
      {"https://x.example/?join=eyJjIjoiQUJDRDEyMzQifQ%3D%3D", "ABCD1234"},
      {"eyJjIjoi QUJDRDEy\nMzQifQ==", "ABCD1234"},
      {"abcd123", std::nullopt},
      {"https://x.example/?join=%zz", std::nullopt},
      {"eyJyIjoiciJ9", std::nullopt},  // {"r":"r"}: no code
      {"bnVsbA==", std::nullopt},      // null
      {"eyJjIjo0Mn0=", std::nullopt},  // {"c":42}
      {"not base64!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite(c.text);
    // Reduces the invite to its code, so a refused text compares equal to nullopt.
    EXPECT_EQ(invite ? std::optional<std::string>(invite->code) : std::nullopt, c.code) << c.text;
  }
}

TEST(BoardAddress, FollowsTheBoardServerFieldsRule) {
  // Exactly one of url and error is set in each row. An accepted address comes back in one form:
  // host in small letters, https port 443 and the closing slash dropped, a path such as /team
  // kept.
  const struct {
    const char* text;
    const char* url;
    const char* error;
  } cases[] = {
      {" https://Board.Example.org/ ", "https://board.example.org", nullptr},
      {"https://board.example.org:443/team/", "https://board.example.org/team", nullptr},
      {"https://board.example.org:8443", "https://board.example.org:8443", nullptr},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787", nullptr},
      {"http://localhost:8787/", "http://localhost:8787", nullptr},
      {"http://[::1]:8787", "http://[::1]:8787", nullptr},
      {"", nullptr, "Enter the board server's address"},
      {"board.example.org", nullptr, "This is not an address"},
      {"ftp://board.example.org", nullptr, "must start with https://"},
      {"https://ann:pw@board.example.org", nullptr, "without a name, password, query or #part"},
      {"https://board.example.org/?x=1", nullptr, "without a name, password, query or #part"},
      {"http://board.example.org", nullptr, "Use https:// for a board on another computer"},
  };
  for (const auto& c : cases) {
    const BoardAddress checked = check_board_address(c.text);
    if (c.url != nullptr) {
      EXPECT_EQ(checked.url, c.url) << c.text << ": " << checked.error;
    } else {
      EXPECT_EQ(checked.url, "") << c.text;
      // The table holds only a telling part of each message, so it is searched for, not compared
      // whole.
      EXPECT_NE(checked.error.find(c.error), std::string::npos) << c.text << ": " << checked.error;
    }
  }
  EXPECT_TRUE(is_loopback_address("https://localhost:8787"));
  EXPECT_TRUE(is_loopback_address("http://127.0.0.2"));
  EXPECT_FALSE(is_loopback_address("https://board.example.org"));
}

}  // namespace
}  // namespace tarnwick::cli
