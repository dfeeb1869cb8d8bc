// The hand-made JSON on the report path: file lists written once, report bodies read by events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json-text.h"
#include "report-reader.h"

namespace tarnwick::board {
namespace {

TEST(JsonText, WritesWhatNlohmannWrites) {
  const std::vector<std::string> items = {
      "",
      "plain/path.c",
      "quote\"d",
      "back\\slash",
      "tab\there\nnew\rline\b\f",
      "\x01\x1f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "</script>",
      "\x7f",
  };
  const std::string written = json_string_array(items);
  EXPECT_EQ(written, nlohmann::json(items).dump());
  EXPECT_EQ(nlohmann::json::parse(written).get<std::vector<std::string>>(), items);
  EXPECT_EQ(json_string_array({}), "[]");
}

TEST(ReportReader, ReadsMembersAndSkipsOthers) {
  auto report =
      read_report(R"({"extra":{"deep":[1,{"files":7}]},"branch":"main","files":["a","b\"c"],)"
                  R"("repo":"github.com/q/r","user":"ana","more":[[]]})");
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_EQ(report.value().branch, "main");
  EXPECT_EQ(report.value().repo, "github.com/q/r");
  EXPECT_EQ(report.value().files, (std::vector<std::string>{"a", "b\"c"}));
}

TEST(ReportReader, RefusesWrongShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "The request body must be a JSON object"},
      {"[]", "The request body must be a JSON object"},
      {"\"x\"", "The request body must be a JSON object"},
      {"{\"files\":[]} x", "The request body must be a JSON object"},
      {R"({"files":"a"})", "files must be an array of strings"},
      {R"({"files":["a",{}]})", "files must be an array of strings"},
      {R"({"files":[["a"]]})", "files must be an array of strings"},
      {R"({"files":[null]})", "files must be an array of strings"},
      {R"({"repo":[]})", "repo must be a string"},
      {R"({"branch":1})", "branch must be a string"},
      {R"({"user":{}})", "user must be a string"},
  };
  for (const auto& [body, message] : cases) {
    auto report = read_report(body);
    ASSERT_FALSE(report.ok()) << body;
    EXPECT_EQ(report.failure().fault, Fault::bad_request) << body;
    EXPECT_EQ(report.failure().message, message) << body;
  }
}

}  // namespace
}  // namespace tarnwick::board
