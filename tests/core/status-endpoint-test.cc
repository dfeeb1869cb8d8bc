/*
 * Runs reporters and askers in one process, over Unix sockets in a temporary folder. A reporter
 * opened for a settings file holds that file until its endpoint is destroyed, and its callback
 * supplies the text for each ask. The tests follow that life from opening through asking to
 * release, and then check that silent reporters and dead sockets add nothing to the answers.
 */
#include "status-endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(StatusEndpoint, AnswersEachAskerUntilItEnds) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  // The counter shows how often the callback ran. It is atomic because the callback need not run
  // on the test's thread.
  std::atomic<int> asked{0};
  auto endpoint = StatusEndpoint::open(folder, "/home/a/config.json", [&] {
    return std::optional<std::string>("answer " + std::to_string(++asked));
  });
  ASSERT_TRUE(endpoint) << endpoint.error();
  // Only the owner may enter the folder, so other users cannot reach the sockets through it.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ask_reporters(folder, milliseconds(2000)), std::vector<std::string>{"answer 1"});
  EXPECT_EQ(ask_reporters(folder, milliseconds(2000)), std::vector<std::string>{"answer 2"});
  EXPECT_TRUE(reporter_holds(folder, "/home/a/config.json"));
  EXPECT_FALSE(reporter_holds(folder, "/home/a/other.json"));

  // One reporter per settings file; another file has its own.
  auto again = StatusEndpoint::open(folder, "/home/a/config.json", [] { return std::nullopt; });
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already reporting with /home/a/config.json"), std::string::npos);
  auto other = StatusEndpoint::open(folder, "/home/a/other.json",
                                    [] { return std::optional<std::string>("other"); });
  ASSERT_TRUE(other) << other.error();
  // The order of answers from several reporters is not fixed, hence the sort. "answer 3" also
  // shows that neither reporter_holds nor the refused open ran the callback.
  auto both = ask_reporters(folder, milliseconds(2000));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"answer 3", "other"}));

  endpoint.value().reset();
  other.value().reset();
  EXPECT_TRUE(ask_reporters(folder, milliseconds(2000)).empty());
  EXPECT_FALSE(reporter_holds(folder, "/home/a/config.json"));
}

TEST(StatusEndpoint, NothingToTellAndLeftoverSocketsAreSkipped) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  auto quiet = StatusEndpoint::open(folder, "/a.json", [] { return std::nullopt; });
  ASSERT_TRUE(quiet) << quiet.error();
  // A socket file whose reporter ended without removing it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string stale = folder + "/0123456789abcdef.sock";
  std::memcpy(address.sun_path, stale.c_str(), stale.size() + 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. Nothing
  // listens there, so a connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_TRUE(ask_reporters(folder, milliseconds(2000)).empty());
}

}  // namespace
}  // namespace tarnwick
