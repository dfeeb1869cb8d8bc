#include "title.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cycle-status.h"

namespace tarnwick {
namespace {

// The title as a cycle reads it from the peer answer: 🔴 N counts each listed peer path that
// the user has changed too, every time it is listed.
TEST(ComputeTitle, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* peers;  // JSON text of the "peers" member
    const char* title;
  };
  const Case cases[] = {
      {"no member", {"a"}, "null", "🟢"},
      {"object", {"a"}, R"({"files":["a"]})", "🟢"},
      {"string", {"a"}, R"("a")", "🟢"},
      {"empty array", {"a"}, "[]", "🟢"},
      {"one empty peer", {"a"}, "[{}]", "🟡 1"},
      {"three peers, no local files", {}, R"([{"files":["a"]},{"files":["b"]},{}])", "🟡 3"},
      {"a and b against a / a,b: three collisions in two files",
       {"a", "b"},
       R"([{"files":["a"]},{"files":["a","b"]}])",
       "🔴 3"},
      {"same path twice", {"a"}, R"([{"files":["a","a"]}])", "🔴 2"},
      {"duplicate local path counts once", {"a", "a"}, R"([{"files":["a"]}])", "🔴 1"},
      {"case and ./ differ", {"src/A.txt"}, R"([{"files":["src/a.txt","./src/A.txt"]}])", "🟡 1"},
      {"non-strings and non-array files",
       {"a", "1"},
       R"([{"files":[1,null,["a"],{"a":1}]},{"files":"a"},{"files":{"a":"a"}}])",
       "🟡 3"},
      {"only objects are teammates", {"z"}, R"([{"user":"x"},7,"a",null])", "🟡 1"},
      {"peer name is not read", {"ana"}, R"([{"user":"ana","files":[]}])", "🟡 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_status({c.files, {}}, nlohmann::json::parse(c.peers)).title, c.title) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
