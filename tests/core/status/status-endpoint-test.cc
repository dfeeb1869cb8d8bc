/*
 * Exercises the reporter's socket folder from three sides: one-off asks, trust in the folder and
 * its sockets, and followers that stay connected. Endpoints answer from a callback, so the tests
 * change what is reported by changing the data that callback reads. A follower gets a first
 * document when it connects and later ones after changed() is called, while one-off asks keep
 * working beside it. Destroying an endpoint ends its followers' streams and frees its settings
 * file.
 */
#include "status-endpoint.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "temp-dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The endpoint is kept in a resettable holder, so the test can end a reporter at a chosen point
// and look at the folder afterwards.
TEST(StatusEndpoint, AnswersEachAskerUntilItEnds) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  std::atomic<int> asked{0};
  auto endpoint = StatusEndpoint::open(folder, "/home/a/config.json", [&] {
    return std::optional<std::string>("answer " + std::to_string(++asked));
  });
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ask_reporters(folder, milliseconds(2000)), std::vector<std::string>{"answer 1"});
  EXPECT_EQ(ask_reporters(folder, milliseconds(2000)), std::vector<std::string>{"answer 2"});
  EXPECT_TRUE(reporter_holds(folder, "/home/a/config.json"));
  EXPECT_FALSE(reporter_holds(folder, "/home/a/other.json"));

  // One reporter per settings file; another file has its own.
  auto again = StatusEndpoint::open(folder, "/home/a/config.json", [] { return std::nullopt; });
  ASSERT_FALSE(again);
  // The refusal names the settings file, which tells the user which reporter is in the way.
  EXPECT_NE(again.error().find("already reporting with /home/a/config.json"), std::string::npos);
  auto other = StatusEndpoint::open(folder, "/home/a/other.json",
                                    [] { return std::optional<std::string>("other"); });
  ASSERT_TRUE(other) << other.error();
  auto both = ask_reporters(folder, milliseconds(2000));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"answer 3", "other"}));

  endpoint.value().reset();
  other.value().reset();
  EXPECT_TRUE(ask_reporters(folder, milliseconds(2000)).empty());
  EXPECT_FALSE(reporter_holds(folder, "/home/a/config.json"));
}

// A callback that returns nullopt keeps its reporter running but adds no entry, not even an empty
// string.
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
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_TRUE(ask_reporters(folder, milliseconds(2000)).empty());
}

// The reporter keeps running throughout, so the empty result comes from the asker's own check of
// the folder. Once the mode is 0700 again the same reporter answers, which shows that the check is
// made anew for each ask.
TEST(StatusEndpoint, AFolderOthersMayUseIsNotAsked) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  auto endpoint =
      StatusEndpoint::open(folder, "/a.json", [] { return std::optional<std::string>("mine"); });
  ASSERT_TRUE(endpoint) << endpoint.error();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::string distrust;
  EXPECT_TRUE(ask_reporters(folder, milliseconds(2000), &distrust).empty());
  EXPECT_EQ(distrust, folder + " may be used by other users (mode 0755)");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  distrust.clear();
  EXPECT_EQ(ask_reporters(folder, milliseconds(2000), &distrust), std::vector<std::string>{"mine"});
  EXPECT_EQ(distrust, "");
}

// A socket that another user's process listens on, moved into the folder (as whoever could
// once write there might have left it), answers with a forged status.
TEST(StatusEndpoint, ASocketOfAnotherUserIsNotAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  auto endpoint =
      StatusEndpoint::open(folder, "/a.json", [] { return std::optional<std::string>("mine"); });
  ASSERT_TRUE(endpoint) << endpoint.error();
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  // The other user needs search permission on the parent to reach the open folder. The reporters
  // folder stays closed to that user, which is why the socket is bound elsewhere and moved in
  // later.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  const std::string theirs = (open_dir / "x.sock").string();
  // The child sends one byte through this pipe once it is listening, so the parent does not move
  // the socket too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it. The child leaves through _exit so that it runs neither the test framework's
    // cleanup nor the destructor of the temporary folder.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, theirs.c_str(), theirs.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)!::write(client, "forged", 6);
      ::close(client);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // instead of blocking.
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // A rename keeps the socket's owner and its listener, so connecting through the new path would
  // still reach the child.
  if (listening) fs::rename(theirs, fs::path(folder) / "ffffffffffffffff.sock");
  const auto answers = ask_reporters(folder, milliseconds(2000));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A fatal assertion returns from the test at once, so this one waits until the child has been
  // killed and reaped.
  ASSERT_TRUE(listening);
  EXPECT_EQ(answers, std::vector<std::string>{"mine"});
}

// Reads from `subscription` until it has `count` documents or `patience` has passed.
std::vector<std::string> documents(StatusSubscription& subscription, size_t count,
                                   milliseconds patience = milliseconds(3000)) {
  std::vector<std::string> got;
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{subscription.wait_handle(), POLLIN, 0};
    ::poll(&p, 1, 50);
    // This runs after a timed-out poll too, so the loop relies on read not blocking. One read may
    // bring several documents, so the result can exceed `count`, and a duplicate that arrives
    // together with the expected one shows up in the comparison.
    auto lines = subscription.read();
    // No value means that the reporter has ended, and what arrived before is still returned.
    if (!lines) break;
    got.insert(got.end(), lines->begin(), lines->end());
  }
  return got;
}

TEST(StatusEndpoint, FollowersGetEachNewStatusOnceAndTheEndWhenTheReporterStops) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "reporters").string();
  // ask_reporters blocks this thread while it waits, so the answer is made on another one and
  // `current` needs the lock. Both are declared before the endpoints and therefore outlive them.
  std::mutex mu;
  std::string current = "{\"n\":1}";
  const auto answer = [&] {
    std::lock_guard lock(mu);
    return std::optional<std::string>(current);
  };
  const auto set = [&](std::string text) {
    std::lock_guard lock(mu);
    current = std::move(text);
  };
  auto other = StatusEndpoint::open(folder, "/b.json",
                                    [] { return std::optional<std::string>("{\"n\":\"b\"}"); });
  auto endpoint = StatusEndpoint::open(folder, "/a.json", answer);
  ASSERT_TRUE(endpoint && other);

  // The first document `wanted` takes picks the reporter; the others are let go.
  std::vector<std::string> offered;
  auto followed = StatusSubscription::follow(
      folder,
      [&](const std::string& text) {
        offered.push_back(text);
        return text == "{\"n\":1}";
      },
      milliseconds(2000));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->first(), "{\"n\":1}");
  // Two reporters are running, so two documents at most are offered. If the wanted one comes
  // first, the other may never be seen.
  EXPECT_LE(offered.size(), 2U);
  auto second = StatusSubscription::follow(
      folder, [](const std::string& text) { return text == "{\"n\":1}"; }, milliseconds(2000));
  ASSERT_TRUE(second);

  // An unchanged answer is not sent again; a changed one goes to every follower.
  endpoint.value()->changed();
  set("{\"n\":2}");
  // Two calls follow one change, and the second finds the same answer, so each follower should
  // receive a single document.
  endpoint.value()->changed();
  endpoint.value()->changed();
  // Had the earlier call sent {"n":1} again, it would arrive here first and the comparison would
  // fail.
  EXPECT_EQ(documents(*followed, 1), std::vector<std::string>{"{\"n\":2}"});
  EXPECT_EQ(documents(*second, 1), std::vector<std::string>{"{\"n\":2}"});
  // Nothing more may arrive within 300 ms, which rules out a late second copy of {"n":2}.
  EXPECT_TRUE(documents(*followed, 1, milliseconds(300)).empty());
  // `tarnwick status` is answered as before meanwhile.
  auto asked = ask_reporters(folder, milliseconds(2000));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"{\"n\":\"b\"}", "{\"n\":2}"}));

  // A follower that goes away does not hold up the others.
  second.reset();
  set("{\"n\":3}");
  endpoint.value()->changed();
  EXPECT_EQ(documents(*followed, 1), std::vector<std::string>{"{\"n\":3}"});

  endpoint.value().reset();
  pollfd p{followed->wait_handle(), POLLIN, 0};
  // The end of the stream has to make the handle readable, or a follower sleeping in poll would
  // not notice that the reporter has gone.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  EXPECT_EQ(followed->read(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
