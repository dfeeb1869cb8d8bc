/*
 * Checks how a command line turns into options or into one error text. Each table row is split
 * into words and given to the parser, which must accept them or refuse with exactly the message in
 * the row. Two accepted lines are then read back field by field.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

// Splits at single spaces: two spaces in a row give an empty word between them, while one space at
// the end adds nothing.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = line.find(' ', start);
    // On the last word end is npos, so end - start is a huge count, which substr cuts down to what
    // is left of the line.
    out.push_back(line.substr(start, end - start));
    // Without this break, npos + 1 would wrap to 0 and the loop would begin again at the first
    // word, without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(Options, ReadsEachCommandsOptionsAndRefusesOthers) {
  const struct {
    const char* line;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"status --json --exit-code --repo /w", nullptr},
      {"status --repo=/w --config c.json", nullptr},
      {"check --staged", nullptr},
      {"hook install --repo /w", nullptr},
      {"hook uninstall", nullptr},
      {"hook uninstall --shared", nullptr},
      {"share --name ann --board https://b --invitee bob", nullptr},
      {"join https://b/?join=x --name ann", nullptr},
      {"--headless --config /c.json", nullptr},
      {"--config /c.json status", nullptr},
      {"stauts", "unknown command: stauts"},
      {"status --staged", "unknown option: --staged"},
      {"check --json", "unknown option: --json"},
      {"check --shared", "unknown option: --shared"},
      {"--bogus", "unknown option: --bogus"},
      {"status --repo", "option --repo needs a value"},
      {"status --repo=", "option --repo needs a value"},
      {"status --json=yes", "option --json takes no value"},
      {"status extra", "unexpected argument: extra"},
      {"hook", "hook takes one of: install, uninstall"},
      {"hook remove", "hook takes one of: install, uninstall"},
      {"join", "join needs the invite link"},
      {"join a b", "join takes one invite link"},
      {"--config /c.json", "--config goes with --headless or a command"},
      {"status --watch --json", nullptr},
      {"lsp --config /c.json", nullptr},
      {"lsp --repo /w", "unknown option: --repo"},
      {"lsp --stdio", nullptr},
      {"status --stdio", "unknown option: --stdio"},
      {"check --watch", "unknown option: --watch"},
      {"status --watch --exit-code", "--exit-code does not go with --watch"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_options(words(c.line));
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.line << ": " << (parsed ? "" : parsed.error());
    } else {
      // Ends the test if the line was accepted, as there is then no error for the next line to
      // read.
      ASSERT_FALSE(parsed) << c.line;
      EXPECT_EQ(parsed.error(), c.error) << c.line;
    }
  }
  // Covers both ways of giving a value, --name=ann and --repo /w, beside an invite given as a
  // plain word.
  const Options join = parse_options(words("join CODE1234 --name=ann --repo /w")).value();
  EXPECT_EQ(join.invite, "CODE1234");
  EXPECT_EQ(join.name, "ann");
  EXPECT_EQ(join.repo, "/w");
  // --help after a command takes its place: the command read is help, not status.
  EXPECT_EQ(parse_options(words("status --help")).value().command, "help");
}

}  // namespace
}  // namespace tarnwick::cli
