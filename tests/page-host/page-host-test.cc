// The page host's rules, which every desktop shell follows: which addresses the page's view
// loads and which go to the browser, and which bridge calls are admitted.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-gate.h"
#include "navigation-policy.h"
#include "random-secret.h"

namespace tarnwick {
namespace {

// The bridge's script as the shell embeds it.
std::string bridge_script() {
  // A file that cannot be opened reads as empty text; the search for the nonce line in the filled
  // script would then fail.
  std::ifstream in(TARNWICK_BRIDGE_SCRIPT, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(NavigationPolicy, OnlyThePageOriginLoadsAndClickedWebLinksGoToTheBrowser) {
  struct Case {
    const char* uri;
    bool clicked;
    NavigationDecision expected;
  };
  // The host has to match in full: localhost.evil and localhost@evil begin with the page's own
  // origin as text but name other hosts. A scheme in capitals still counts as a web link, while
  // https: without the two slashes is refused even when clicked. For file, javascript and data
  // addresses a click changes nothing.
  const Case cases[] = {
      {"tarnwick://localhost/index.html", false, NavigationDecision::kAllow},
      {"tarnwick://localhost/index.html#members", true, NavigationDecision::kAllow},
      {"tarnwick://localhost", false, NavigationDecision::kRefuse},
      {"tarnwick://localhost.evil/index.html", false, NavigationDecision::kRefuse},
      {"tarnwick://localhost@evil/index.html", false, NavigationDecision::kRefuse},
      {"tarnwick://other/index.html", true, NavigationDecision::kRefuse},
      {"https://board.example/", false, NavigationDecision::kRefuse},
      {"https://board.example/", true, NavigationDecision::kOpenInBrowser},
      {"HTTP://board.example/x", true, NavigationDecision::kOpenInBrowser},
      {"http://127.0.0.1:8787/?join=abc", true, NavigationDecision::kOpenInBrowser},
      {"file:///etc/passwd", true, NavigationDecision::kRefuse},
      {"javascript:alert(1)", true, NavigationDecision::kRefuse},
      {"mailto:someone@example.com", true, NavigationDecision::kOpenInBrowser},
      {"mailto:someone@example.com", false, NavigationDecision::kRefuse},
      {"data:text/html,hi", true, NavigationDecision::kRefuse},
      {"about:blank", false, NavigationDecision::kRefuse},
      {"https:board.example", true, NavigationDecision::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation({c.uri, c.clicked}), c.expected)
        << c.uri << " clicked=" << c.clicked;
  }
}

TEST(BridgeGate, AdmitsOnlyCallsCarryingTheSecret) {
  // As long as a real secret, so the cases below can be wrong by content at equal length, or by
  // one character more or less.
  const std::string secret(64, 'a');
  const BridgeGate gate(secret);

  auto call =
      gate.admit(R"({"nonce":")" + secret + R"(","name":"repo_info","args":{"path":"/x"}})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call.value().name, "repo_info");
  // args_json is text, so it is parsed before comparing and its spacing does not matter.
  EXPECT_EQ(nlohmann::json::parse(call.value().args_json), nlohmann::json({{"path", "/x"}}));

  auto without_args = gate.admit(R"({"nonce":")" + secret + R"(","name":"get_config"})");
  ASSERT_TRUE(without_args.ok());
  // A call without arguments is passed on as an empty object, so the receiver gets valid JSON in
  // either case.
  EXPECT_EQ(without_args.value().args_json, "{}");

  // Arguments of any JSON shape are passed on: the command table judges them.
  auto odd_args = gate.admit(R"({"nonce":")" + secret + R"(","name":"save_config","args":[1]})");
  ASSERT_TRUE(odd_args.ok());
  EXPECT_EQ(odd_args.value().args_json, "[1]");

  // One message covers a missing, different, shortened, lengthened or non-string nonce, JSON that
  // is not an object, and text that is not JSON at all.
  const std::string refused = "bridge call refused: not from the settings page";
  for (const std::string& message : {
           std::string(R"({"name":"get_config","args":{}})"),
           R"({"nonce":")" + std::string(64, 'b') + R"(","name":"get_config"})",
           R"({"nonce":")" + secret.substr(1) + R"(","name":"get_config"})",
           R"({"nonce":")" + secret + R"(x","name":"get_config"})",
           std::string(R"({"nonce":42,"name":"get_config"})"),
           std::string(R"("get_config")"),
           std::string("not json"),
           std::string(""),
       }) {
    auto result = gate.admit(message);
    ASSERT_FALSE(result.ok()) << message;
    EXPECT_EQ(result.error(), refused) << message;
  }
  // With the right nonce a malformed call gets a more exact error, which mentions the member at
  // fault.
  auto bad_name = gate.admit(R"({"nonce":")" + secret + R"(","name":7})");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_NE(bad_name.error().find("name"), std::string::npos);
}

TEST(BridgeGate, SecretsAreFreshAndFillTheScript) {
  auto one = random_secret();
  auto two = random_secret();
  ASSERT_TRUE(one.ok() && two.ok());
  // 64 lower-case hexadecimal digits stand for 32 bytes, and such text can sit inside a quoted
  // script string without escaping.
  EXPECT_EQ(one.value().size(), 64u);
  EXPECT_TRUE(std::all_of(one.value().begin(), one.value().end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(one.value(), two.value());

  // page_script must leave no placeholder behind, and the secret has to end up in the script's
  // nonce constant.
  const std::string script = BridgeGate(one.value()).page_script(bridge_script());
  EXPECT_EQ(script.find("@NONCE@"), std::string::npos);
  EXPECT_NE(script.find("const nonce = \"" + one.value() + "\""), std::string::npos);
}

TEST(BridgeGate, RepliesKeepTheResultsKeyOrder) {
  // Sorted keys would put token before url, so the expected text holds only if CommandResult keeps
  // the order of insertion. The ë must also come through as it is, not as an escape.
  CommandResult config = CommandResult::object();
  config["url"] = "u";
  config["token"] = "t";
  config["user"] = "Zoë";
  EXPECT_EQ(reply_envelope(config), R"({"value":{"url":"u","token":"t","user":"Zoë"}})");
  // A null result still has a "value" member, which keeps it distinct from an error reply.
  EXPECT_EQ(reply_envelope(CommandResult(nullptr)), R"({"value":null})");
  EXPECT_EQ(reply_envelope(Error{"command x not found"}), R"({"error":"command x not found"})");
}

}  // namespace
}  // namespace tarnwick
