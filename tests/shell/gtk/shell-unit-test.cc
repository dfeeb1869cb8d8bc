// The shell's pure parts: page files and their policy; the login start entry as GLib reads it;
// the messages between the two programs.
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "autostart.h"
#include "bridge-gate.h"
#include "build-info.h"
#include "navigation-policy.h"
#include "page-assets.h"
#include "random-secret.h"
#include "window-protocol.h"

namespace tarnwick {
namespace {

// Runs each address through page_response with the real embedded assets, so the table checks
// address parsing and file lookup together. The true argument asks for the policy header, and the
// rows expect it on 404 answers as well as on 200 ones.
TEST(PageFiles, ServedUnderTheirOriginWithThePolicyAnd404ForTheRest) {
  struct Case {
    const char* uri;
    int status;
    const char* type;
  };
  // The path is normalised before lookup: "/x/./../main.js" and "/main.js?v=2#x" both end as
  // "/main.js", and "%69ndex.html" decodes to "index.html". A port, a user name or another host
  // makes the origin differ and gives 404, as does a broken escape such as "%zz" or a lone "%".
  const Case cases[] = {
      {"tarnwick://localhost/index.html", 200, "text/html; charset=utf-8"},
      {"tarnwick://localhost/main.js", 200, "text/javascript; charset=utf-8"},
      {"tarnwick://localhost/main.js?v=2#x", 200, "text/javascript; charset=utf-8"},
      {"tarnwick://localhost/", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/bridge.js", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/page/main.js", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/icons/32x32.png", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/../index.html", 200, "text/html; charset=utf-8"},
      {"tarnwick://other/index.html", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost:9/index.html", 404, "text/plain; charset=utf-8"},
      {"tarnwick://me@localhost/index.html", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/%69ndex.html", 200, "text/html; charset=utf-8"},
      {"tarnwick://localhost/x/./../main.js", 200, "text/javascript; charset=utf-8"},
      {"tarnwick://localhost/index.html%zz", 404, "text/plain; charset=utf-8"},
      {"tarnwick://localhost/index.html%", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const PageResponse response = page_response(embedded_page_asset, c.uri, true);
    EXPECT_EQ(response.status, c.status) << c.uri;
    EXPECT_EQ(response.content_type, c.type) << c.uri;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The whole list is compared, so a header that is added, missing or in another order fails the
    // row.
    const Headers expected = {
        {"Content-Security-Policy", "frame-src 'none'; object-src 'none'; base-uri 'none'"},
        {"Content-Type", c.type}};
    EXPECT_EQ(response.headers, expected) << c.uri;
  }
  // With the last argument false the policy header is gone and only the content type remains.
  EXPECT_EQ(page_response(embedded_page_asset, "tarnwick://localhost/index.html", false).headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/html; charset=utf-8"}}));
}

TEST(PageFiles, TheEmbeddedPageNamesTheSameHostedBoardAsTheBackend) {
  const std::string script = embedded_page_asset("/main.js").value().body;
  // The closing quote and semicolon are part of the text searched for, so a longer address that
  // merely begins with kHostedBoardUrl does not match.
  const std::string line = std::string("const DEFAULT_URL = \"") + kHostedBoardUrl + "\";";
  const auto at = script.find(line);
  ASSERT_NE(at, std::string::npos) << "main.js lacks " << line;
  // Searching from one past the match skips the declaration just found; a later second one would
  // fail here, whatever address it gave.
  EXPECT_EQ(script.find("const DEFAULT_URL", at + 1), std::string::npos);

  const std::string page = embedded_page_asset("/index.html").value().body;
  EXPECT_NE(page.find("./main.js"), std::string::npos);
}

// Each entry written must load through GLib (which runs login entries on many desktops) and
// name the program itself; desktop-file-validate must accept it. Paths no entry can name leave
// the switch off with a message. A "%" once gave an entry that validated but GLib skipped.
TEST(AutostartEntry, EveryWrittenEntryLoadsThroughGLibAndValidates) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the XXXXXX in place, so it needs a writable buffer, not a
  // temporary.
  std::string pattern = (fs::temp_directory_path() / "tarnwick-autostart-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const std::string entry = (dir / "autostart" / "com.quillfen.tarnwick.desktop").string();
  const std::string ran = (dir / "ran").string();
  // The odd characters sit in the folder name and the program is called tarnwick throughout. They
  // cover blanks, quotes and other shell characters, tab, line break, carriage return and letters
  // outside ASCII.
  const std::string written[] = {
      "plain/tarnwick",
      "my tools/tarnwick",
      "a \"q\" $HOME `x` \\ 'it' ;&|<>*?#()~=/tarnwick",
      "tab\there/tarnwick",
      "line\nbreak/tarnwick",
      "cr\rhere/tarnwick",
      "josé ü/tarnwick",
  };
  for (const std::string& relative : written) {
    const fs::path program = dir / relative;
    fs::create_directories(program.parent_path());
    // The script stores the path it was started by, with no line break after it, so the file can
    // be compared with program.string() exactly.
    std::ofstream(program) << "#!/bin/sh\nprintf %s \"$0\" > '" << ran << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    // The autostart folder is not made by the test, so the first set(true) has to create it; later
    // rounds write over the entry of the round before.
    ASSERT_TRUE(Autostart(entry, program.string()).set(true).ok()) << relative;

    // GLib skips an entry whose program it cannot find; one it loads runs that very program.
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << relative;
    // Without this the wait below would be satisfied by the output of the previous round.
    fs::remove(ran);
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr)) << relative;
    std::error_code ec;
    // The launch returns before the script has finished, so this polls for up to 500 times 10 ms,
    // 5 seconds. The size must be above 0 because the shell creates the file before printf fills
    // it. The error code must be looked at too: for a missing file file_size returns the largest
    // value, which is also above 0.
    for (int i = 0; i < 500 && !(fs::file_size(ran, ec) > 0 && !ec); ++i) usleep(10'000);
    std::ifstream ran_file(ran);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ran_file), {}), program.string());
    const std::string validate = "desktop-file-validate '" + entry + "' >/dev/null";
    // std::system returns a wait status, not an exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything.
    const int status = std::system(validate.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << relative;
  }

  // The last accepted entry must be gone first, or the exists check below could not show that a
  // refusal writes nothing.
  fs::remove(entry);
  // The third path is not UTF-8 because byte E9 opens a three-byte sequence there, and the "/"
  // after it cannot continue one.
  const std::pair<std::string, std::string> refused[] = {
      {"50% done/tarnwick", "its path holds a \"%\""},
      {"bell\a/tarnwick", "control character"},
      {"latin\xE9/tarnwick", "not valid UTF-8"},
  };
  for (const auto& [relative, why] : refused) {
    const Status set = Autostart(entry, (dir / relative).string()).set(true);
    ASSERT_FALSE(set.ok()) << relative;
    // Each refusal must carry its own reason and also the common phrase saying what will not work.
    EXPECT_NE(set.error().find(why), std::string::npos) << set.error();
    EXPECT_NE(set.error().find("cannot be started at login"), std::string::npos) << set.error();
    EXPECT_FALSE(fs::exists(entry)) << relative;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick::window_protocol {
namespace {

// As the channel carries it: one line of JSON text.
nlohmann::json over_the_line(const nlohmann::json& message) {
  // dump() without an indent puts no line breaks between values and escapes those inside strings,
  // which keeps any message on one line.
  return nlohmann::json::parse(message.dump());
}

// Each message is encoded, turned into text, parsed and decoded by the function for its direction.
// The ASSERT lines come before std::get because an empty result cannot be dereferenced and
// std::get throws when the variant holds another type.
TEST(WindowProtocol, EveryMessageArrivesAsSent) {
  const auto call = decode_to_program(over_the_line(encode(Call{7, "repo_info", R"({"p":1})"})));
  ASSERT_TRUE(call && std::holds_alternative<Call>(*call));
  EXPECT_EQ(std::get<Call>(*call).id, 7);
  EXPECT_EQ(std::get<Call>(*call).name, "repo_info");
  // The arguments are compared as text, so they must arrive character for character, not just as
  // equal JSON.
  EXPECT_EQ(std::get<Call>(*call).args_json, R"({"p":1})");
  const auto idle = decode_to_program(over_the_line(encode(Idle{3})));
  ASSERT_TRUE(idle && std::holds_alternative<Idle>(*idle));
  EXPECT_EQ(std::get<Idle>(*idle).count, 3);
  const auto quit = decode_to_program(over_the_line(encode(Quit{})));
  EXPECT_TRUE(quit && std::holds_alternative<Quit>(*quit));

  // A result keeps its keys' order across the line.
  CommandResult result = CommandResult::object();
  // "repo" goes in before "branch" on purpose: a JSON object that sorts its keys would return them
  // the other way round and fail the comparison below.
  result["repo"] = "r";
  result["branch"] = "b";
  const auto answer = decode_to_window(over_the_line(encode(Answer{9, result})));
  ASSERT_TRUE(answer && std::holds_alternative<Answer>(*answer));
  EXPECT_EQ(std::get<Answer>(*answer).id, 9);
  EXPECT_EQ(std::get<Answer>(*answer).result.value().dump(), R"({"repo":"r","branch":"b"})");
  // A failed command travels as an Answer too; its id tells which call it settles and its error
  // text replaces the value.
  const auto failed = decode_to_window(over_the_line(encode(Answer{10, Error{"no such"}})));
  ASSERT_TRUE(failed && std::holds_alternative<Answer>(*failed));
  EXPECT_EQ(std::get<Answer>(*failed).result.error(), "no such");
  const auto present = decode_to_window(over_the_line(encode(Present{4})));
  ASSERT_TRUE(present && std::holds_alternative<Present>(*present));
  EXPECT_EQ(std::get<Present>(*present).count, 4);
  const auto exit = decode_to_window(over_the_line(encode(Exit{})));
  EXPECT_TRUE(exit && std::holds_alternative<Exit>(*exit));
}

TEST(WindowProtocol, WhatIsNoMessageOfThisDirectionIsDropped) {
  // These are a message meant for the window, ids or counts of the wrong type, a call without a
  // name or with a number for one, and JSON with no known key. Each must give an empty result
  // rather than throw.
  for (const char* text :
       {R"({"present":1})", R"({"pick":1})", R"({"call":"7","name":"x"})", R"({"call":7})",
        R"({"call":7,"name":3})", R"({"idle":null})", "[]", "{}"}) {
    EXPECT_FALSE(decode_to_program(nlohmann::json::parse(text))) << text;
  }
  // A call belongs to the other direction, "1" is text where a number is needed, and 1.5 is not a
  // whole count.
  for (const char* text :
       {R"({"call":1,"name":"x"})", R"({"picked":1})", R"({"reply":"1"})", R"({"present":1.5})"}) {
    EXPECT_FALSE(decode_to_window(nlohmann::json::parse(text))) << text;
  }
  // An answer whose result cannot be read still settles its call.
  const auto unreadable = decode_to_window(nlohmann::json::parse(R"({"reply":2,"result":"{"})"));
  // The outer message parses and its id 2 is readable, but the result text "{" is not complete
  // JSON. Dropping the message would leave call 2 waiting, so it decodes to an Answer holding an
  // error.
  ASSERT_TRUE(unreadable && std::holds_alternative<Answer>(*unreadable));
  EXPECT_EQ(std::get<Answer>(*unreadable).result.error(), "no answer");
}

}  // namespace
}  // namespace tarnwick::window_protocol
