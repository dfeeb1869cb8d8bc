/*
 * Gives the tests temporary folders, child processes, git repositories, environment changes, a
 * scripted git on PATH and a local HTTP server that records what it is sent. Folders, variables
 * and the server are scoped objects that undo their effect when destroyed. The server runs on its
 * own thread, so its prepared answers and its records sit behind one mutex, and tests change or
 * read them through methods that lock it.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Handed to posix_spawnp, so children see the changes that ScopedEnv and main make with setenv.
extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "tarnwick-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code is used so that a failed removal does not throw out of a
  // destructor.
  fs::remove_all(path_, ignored);
}

// Returns the exit status, or -1 when the program cannot be spawned or ends by a signal. Standard
// error is left as inherited, so a failing command's complaint shows up in the test output.
int run_status(const std::vector<std::string>& argv, const std::string& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child alone; the test process keeps its own.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The argument array wants writable char pointers ending in a null. They point into this copy,
  // which must stay unchanged until the spawn is done.
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

GitRepo::GitRepo(const std::string& name) : name_(name) {
  fs::create_directories(path());
  // The branch name is fixed because tests push main by name. Identity and signing are set in the
  // repository itself, as main switches the global configuration off.
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.invalid"});
  git({"config", "commit.gpgsign", "false"});
}

// A failed ASSERT returns from this function alone: the test is marked as failed but goes on with
// its next step.
void GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_status(argv, path()), 0) << "git " << args.front();
}

void GitRepo::write(const std::string& relative, const std::string& text) const {
  write_file(fs::path(path()) / relative, text);
}

void GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // had_ tells a variable that was unset from one that was empty, so the destructor knows whether
  // to restore or unset. The old value is copied before setenv can invalidate the pointer.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakeGit::FakeGit(const std::string& script) {
  const fs::path git = dir_.path() / "git";
  write_file(git, "#!/bin/sh\n" + script);
  fs::permissions(git, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The folder goes first, so a search for git finds the script, while the rest of PATH still
  // serves the tools the script calls.
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.str() + ":" + (old ? old : "/usr/bin:/bin"));
}

FakeBoard::FakeBoard() {
  server_.set_tcp_nodelay(true);
  // Requests no route matches (a proxy request, say) are recorded too, without their body:
  // this hook runs before the body is read.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // The two recorded routes are left to their handler, which also has the body; recording here
    // too would list them twice. Health checks are counted instead of recorded.
    if (req.path != "/report" && req.path != "/tarnwick" && req.path != "/healthz") record(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // record locks mu_ itself and may sleep, so it has to finish before the lock below is taken.
    // The answer is therefore picked after the delay.
    record(req);
    std::lock_guard lock(mu_);
    if (req.method == "GET") {
      res.status = peers_status_;
      res.set_content(peers_body_, peers_type_.c_str());
    } else {
      res.status = 200;
      res.set_content("{}", "application/json");
    }
  };
  server_.Post("/report", handle);
  server_.Get("/tarnwick", handle);
  server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++health_checks_;
    nlohmann::json answer = {{"ok", true}, {"version", "0.1.0"}};
    // With no value the member is left out altogether; an empty list is sent as an empty array.
    if (features_) answer["features"] = *features_;
    res.set_content(answer.dump(), "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, and the constructor then waits for the server to
  // run, so a test can connect at once.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBoard::~FakeBoard() {
  // Stopping makes the listening call return; without it the join would not end.
  server_.stop();
  thread_.join();
}

void FakeBoard::answer_peers(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  peers_status_ = status;
  peers_body_ = std::move(body);
  peers_type_ = std::move(content_type);
}

void FakeBoard::offer_features(std::optional<std::vector<std::string>> features) {
  std::lock_guard lock(mu_);
  features_ = std::move(features);
}

std::size_t FakeBoard::health_checks() const {
  std::lock_guard lock(mu_);
  return health_checks_;
}

void FakeBoard::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<RecordedRequest> FakeBoard::requests() const {
  // The caller gets a copy to look through while the server goes on adding requests.
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeBoard::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.authorization = req.get_header_value("Authorization");
  r.has_content_type = req.has_header("Content-Type");
  r.content_type = req.get_header_value("Content-Type");
  r.has_user_agent = req.has_header("User-Agent");
  r.body = req.body;
  r.remote_port = req.remote_port;
  std::chrono::milliseconds delay{0};
  {
    // The request is stored before the delay, so a test can see it while the answer is still held
    // back. The sleep is outside the lock, so it does not block other requests or the setters.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, then closed: connecting is refused
  return ntohs(addr.sin_port);
}

}  // namespace tarnwick::test

// Git in the tests must not read the machine's or the user's configuration.
int main(int argc, char** argv) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
