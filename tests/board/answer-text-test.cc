// Answer bodies that splice large stored texts in by reference.
#include <gtest/gtest.h>

#include "answer-body.h"

namespace tarnwick::board {
namespace {

// Checks the joined text and also how many buffers it is made of, since the text alone would come
// out the same if large texts were copied.
TEST(AnswerText, SplicesLargeTextsInPlaceAndCopiesSmallOnes) {
  const auto large = [](char c) {
    // Exactly kShareFrom bytes, so the cases also pin down that a text of this size is already
    // spliced.
    return std::make_shared<const std::string>(AnswerText::kShareFrom, c);
  };
  const auto a = large('a');
  const auto b = large('b');
  const auto small = std::make_shared<const std::string>("[\"s\"]");
  struct Case {
    const char* name;
    // Own text, then a shared one when not null.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> steps;
    std::size_t pieces;
  };
  // Empty own text adds no piece: "[", a, b and "]" make 4, while a, "," and b make 3. An empty
  // body still has one buffer.
  const Case cases[] = {
      {"nothing", {}, 1},
      {"own text only", {{"{}", nullptr}}, 1},
      {"small texts are copied", {{"[", small}, {"]", nullptr}}, 1},
      {"large text between own text", {{"{\"f\":", a}, {"}", nullptr}}, 3},
      {"large text first and last", {{"", a}, {",", b}}, 3},
      {"large texts next to each other", {{"[", a}, {"", b}, {"]", nullptr}}, 4},
  };
  for (const Case& c : cases) {
    AnswerText body;
    std::string expected;
    for (const auto& [own, shared] : c.steps) {
      body.text() += own;
      expected += own;
      if (shared) {
        body.share(*shared, shared);
        expected += *shared;
      }
    }
    EXPECT_EQ(body.size(), expected.size()) << c.name;
    EXPECT_EQ(body.str(), expected) << c.name;
    EXPECT_EQ(body.buffers().size(), c.pieces) << c.name;
  }
}

TEST(AnswerText, KeepsSharedTextsAliveAndForgetsThemOnAssignment) {
  AnswerText body;
  std::weak_ptr<const std::string> watched;
  {
    // The block drops the test's own pointer, so afterwards only the body can keep the text alive;
    // the weak_ptr watches without holding it.
    auto list = std::make_shared<const std::string>(AnswerText::kShareFrom + 1, 'x');
    watched = list;
    body.share(*list, list);
  }
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(body.str(), std::string(AnswerText::kShareFrom + 1, 'x'));
  body = std::string("{}");
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(body.str(), "{}");
}

}  // namespace
}  // namespace tarnwick::board
