/*
 * Publishes a process's status document over Unix sockets and lets other processes of the same
 * user fetch or follow it. Opening an endpoint takes a lock per settings file, binds a .sock for
 * single answers and a .watch for followers, then starts one thread that serves both. changed()
 * merely signals that thread, which calls the answer function and does the sending. On the reading
 * side the folder and the peer's user are checked first; ask_reporters then reads whole documents
 * up to the end of the stream, while a StatusSubscription keeps its connection and splits it into
 * lines.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <thread>

#include "paths.h"
#include "status-endpoint.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A status document holds every teammate's file list; far above any real one.
constexpr size_t kMaxAnswer = 64u << 20;
// A client that stops reading is given up on after this long.
constexpr int kSendTimeoutSeconds = 2;
// Followers beyond this many are turned away.
constexpr size_t kMaxFollowers = 32;

std::string os_error(int err) {
  return std::system_category().message(err);
}

// FNV-1a: a stable name for a settings file's socket and lock.
std::string file_key(const std::string& settings_file) {
  std::error_code ec;
  // Different spellings of a path must give one key, or two reporters could each hold a lock for
  // the same file: "/a/./b" and "/a/b" hash alike.
  fs::path path = fs::weakly_canonical(fs::absolute(settings_file, ec), ec);
  if (ec) path = settings_file;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path.string()) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // 64 bits are 16 hex digits, plus the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool fill_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The NUL must fit as well: with Linux's 108 bytes the longest path has 107 characters.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The folder exists, is ours and only ours: nobody else can place a socket there.
Status private_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // lstat does not follow links, so a symbolic link fails the folder test below. It also reports a
  // folder that could not be created.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return Error{"cannot make " + folder + ": " + os_error(errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error{folder + " is not a private folder of this user"};
  return ok_status();
}

// Whether the folder may be trusted to hold only this user's sockets: a folder (not a link)
// of this user that no one else may write to or look into. "" when it may, else why not.
std::string distrust_of_folder(const std::string& folder) {
  struct stat st {};
  // A missing folder is no cause for distrust: no reporter has made it yet, and the callers' walk
  // then finds nothing.
  if (::lstat(folder.c_str(), &st) != 0)
    return errno == ENOENT ? "" : "cannot look at " + folder + ": " + os_error(errno);
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != ::geteuid()) return folder + " belongs to another user";
  // Mode 0750, for example, leaves 050 after the mask and is rejected.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return folder + " may be used by other users (mode " + mode + ")";
  }
  return "";
}

// Sends all of `text`, giving up when the client does not read for kSendTimeoutSeconds.
void send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE result instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, not the peer; a failed lookup counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Reads one reporter's answer until it closes; std::nullopt when it cannot be reached, is not
// a process of this user, says nothing or does not finish before `deadline`.
// A non-blocking connection to the socket at `path` whose listener is a process of this user
// (as it was when it began listening); -1 when there is none.
int connect_to_own(const std::string& path) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if ((::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
       errno != EAGAIN && errno != EINPROGRESS) ||
      !same_user(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The end of the stream is what marks a document as complete. Text gathered before a timeout, a
// read error or the size limit is dropped, so the caller does not get half a document.
std::optional<std::string> ask_one(const std::string& path, Clock::time_point deadline) {
  const int fd = connect_to_own(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  std::string text;
  char buf[65536];
  for (;;) {
    // Recomputed each round, so a peer that trickles bytes cannot stretch the wait past the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      if (!text.empty()) answer = std::move(text);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxAnswer) break;
  }
  ::close(fd);
  return answer;
}

// Sends all of `text`; false when the client did not take it all.
bool send_whole(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send timeout ends here too, perhaps after part of a line. The caller must then close the
    // connection, or the next document would run on from that part.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A socket of ours listening at `path`, or -1 with errno set.
int listen_at(const std::string& path) {
  // A file left at the path is removed before bind, which fails on an existing name. The caller
  // must hold the reporter lock, or this could unlink a live reporter's socket.
  sockaddr_un address{};
  if (!fill_address(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    // close may change errno, which the caller puts into its message.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void signal_eventfd(int fd) {
  // An eventfd takes an 8-byte integer and adds it to its counter, so signals sent before the next
  // read merge into one.
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// Owns the descriptors, the socket files and the thread. A descriptor of -1 was not opened, so
// when open() fails halfway, the destructor undoes just what had been done.
struct StatusEndpoint::Impl {
  struct Follower {
    int fd = -1;
    std::string last;  // the last document sent, with its line break
  };

  std::string socket_path;
  std::string watch_path;
  int lock_fd = -1;
  int listen_fd = -1;
  int watch_fd = -1;
  // Written on a stop request, to get the thread out of poll.
  int wake_fd = -1;
  // Written by changed(), read by the thread.
  int change_fd = -1;
  // Called on the serving thread; std::nullopt means there is nothing to send.
  Answer answer;
  std::vector<Follower> followers;
  std::jthread thread;

  ~Impl() {
    // The thread has to end first, since it uses the descriptors and the followers. It is not
    // joinable when open() failed before starting it.
    thread.request_stop();
    if (thread.joinable()) thread.join();
    for (const Follower& follower : followers) ::close(follower.fd);
    // The files go only when this object bound them, so a start refused by the lock leaves the
    // running reporter's sockets in place.
    if (watch_fd >= 0) {
      ::close(watch_fd);
      ::unlink(watch_path.c_str());
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
    if (change_fd >= 0) ::close(change_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    // Last, because a successor that got the lock sooner could bind its sockets and have them
    // unlinked above.
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  }

  // Closing the connection tells the client that the document is complete. Without an answer it
  // closes with no bytes, which ask_one treats as no reply.
  void answer_one() {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (same_user(client)) {
      // One thread serves everyone, so a client that does not read must not block it for good.
      timeval limit{kSendTimeoutSeconds, 0};
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (const std::optional<std::string> text = answer()) send_all(client, *text);
    }
    ::close(client);
  }

  // Sends the current answer to the followers it is news for; drops those that do not take it.
  void tell_followers() {
    if (followers.empty()) return;
    const std::optional<std::string> text = answer();
    if (!text) return;
    // The line break separates documents for the reader, so a document must not contain one
    // itself.
    const std::string line = *text + "\n";
    std::erase_if(followers, [&](Follower& follower) {
      if (follower.last == line) return false;
      if (!send_whole(follower.fd, line)) {
        ::close(follower.fd);
        return true;
      }
      follower.last = line;
      return false;
    });
  }

  void add_follower() {
    const int client = ::accept4(watch_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (!same_user(client) || followers.size() >= kMaxFollowers) {
      ::close(client);
      return;
    }
    timeval limit{kSendTimeoutSeconds, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // last starts empty while a line has at least its break, so the newcomer is sent the document
    // at once; the others get it only if it changed.
    followers.push_back({client, {}});
    tell_followers();
  }

  void serve(std::stop_token stop) {
    // poll knows nothing of stop tokens, so the callback makes wake_fd readable. If the stop was
    // requested already, it runs right here.
    std::stop_callback wake(stop, [this] { signal_eventfd(wake_fd); });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      // Rebuilt each round because followers come and go. Slots 0 to 3 are fixed and follower i
      // sits at i + 4, so fds[6] belongs to followers[2].
      fds.assign({{listen_fd, POLLIN, 0},
                  {wake_fd, POLLIN, 0},
                  {watch_fd, POLLIN, 0},
                  {change_fd, POLLIN, 0}});
      // A follower never writes: input or a hang-up means it is gone.
      for (const Follower& follower : followers) fds.push_back({follower.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      // Runs backwards so that an erase does not shift the followers still to be checked: with six
      // entries it visits 5, then 4. It must come before the calls below, which change the list
      // and break its match with fds.
      for (size_t i = fds.size(); i-- > 4;) {
        if (fds[i].revents == 0) continue;
        ::close(fds[i].fd);
        followers.erase(followers.begin() + static_cast<std::ptrdiff_t>(i - 4));
      }
      if ((fds[0].revents & POLLIN) != 0) answer_one();
      if ((fds[2].revents & POLLIN) != 0) add_follower();
      if ((fds[3].revents & POLLIN) != 0) {
        // Reading resets the counter. It is done before the answer is fetched, so a change
        // signalled meanwhile causes another round.
        std::uint64_t count = 0;
        (void)!::read(change_fd, &count, sizeof count);
        tell_followers();
      }
    }
  }
};

StatusEndpoint::StatusEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
StatusEndpoint::~StatusEndpoint() = default;

void StatusEndpoint::changed() {
  // The thread does the sending, so the caller does not wait for slow followers.
  signal_eventfd(impl_->change_fd);
}

Result<std::unique_ptr<StatusEndpoint>, StatusEndpoint::Failure> StatusEndpoint::open(
    const std::string& folder, const std::string& settings_file, Answer answer) {
  if (Status made = private_folder(folder); !made) return Failure{made.error()};
  const std::string key = file_key(settings_file);
  auto impl = std::make_unique<Impl>();
  impl->answer = std::move(answer);
  const std::string lock_path = folder + "/" + key + ".lock";
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0) return Failure{"cannot open " + lock_path + ": " + os_error(errno)};
  // The kernel drops the lock when the holder ends, even by a crash. The lock file itself stays
  // behind, so its presence alone says nothing about a running reporter.
  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Failure{"another tarnwick is already reporting with " + settings_file, true};
    return Failure{"cannot lock " + lock_path + ": " + os_error(errno)};
  }
  impl->socket_path = folder + "/" + key + ".sock";
  sockaddr_un address{};
  if (!fill_address(impl->socket_path, address))
    return Failure{"the socket path " + impl->socket_path + " is too long"};
  // The lock is ours, so a socket file there is from a reporter that ended.
  ::unlink(impl->socket_path.c_str());
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Failure{"cannot make a socket: " + os_error(errno)};
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listen_fd, 16) != 0) {
    const int err = errno;
    ::close(impl->listen_fd);
    // Keeps the destructor from closing the descriptor again and from unlinking the path.
    impl->listen_fd = -1;
    return Failure{"cannot listen on " + impl->socket_path + ": " + os_error(err)};
  }
  impl->watch_path = folder + "/" + key + ".watch";
  impl->watch_fd = listen_at(impl->watch_path);
  if (impl->watch_fd < 0)
    return Failure{"cannot listen on " + impl->watch_path + ": " + os_error(errno)};
  // wake_fd is written but not read, so once signalled it stays readable. change_fd is
  // non-blocking so that neither side can stall on it.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->change_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0 || impl->change_fd < 0)
    return Failure{"cannot make an eventfd: " + os_error(errno)};
  // The pointer stays valid when the unique_ptr moves into the endpoint, and ~Impl joins the
  // thread before the object goes. The thread starts last because it uses the fields set above.
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token stop) { raw->serve(std::move(stop)); });
  return std::unique_ptr<StatusEndpoint>(new StatusEndpoint(std::move(impl)));
}

std::string reporter_socket_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base;
  // Relative values are passed over, here and for the cache folder.
  if (runtime != nullptr && runtime[0] == '/') {
    base = runtime;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && cache[0] == '/')
      base = cache;
    else
      base = std::string(home != nullptr ? home : "") + "/.cache";
  }
  return base + "/" + kAppId + "/reporters";
}

bool reporter_holds(const std::string& folder, const std::string& settings_file) {
  const std::string lock_path = folder + "/" + file_key(settings_file) + ".lock";
  // Opened without O_CREAT, so asking leaves no lock file behind; a missing one means no holder.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused with EWOULDBLOCK while a reporter has its exclusive one. If it is
  // granted, the close below gives it back.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::vector<std::string> ask_reporters(const std::string& folder,
                                       std::chrono::milliseconds patience, std::string* distrust) {
  // One deadline covers all reporters together, not each of them.
  const auto deadline = Clock::now() + patience;
  std::vector<std::string> answers;
  if (std::string why = distrust_of_folder(folder); !why.empty()) {
    if (distrust != nullptr) *distrust = std::move(why);
    return answers;
  }
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty walk instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".sock") continue;
    if (auto answer = ask_one(entry.path().string(), deadline))
      answers.push_back(std::move(*answer));
  }
  return answers;
}

namespace {

// Connects to a follower socket and reads its first line; -1 when it cannot be reached, is not
// this user's, or sends no line before `deadline`. The bytes after the line stay in `rest`.
int first_line_of(const std::string& path, Clock::time_point deadline, std::string& line,
                  std::string& rest) {
  const int fd = connect_to_own(path);
  if (fd < 0) return -1;
  std::string text;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Unlike in ask_one, the end of the stream is a failure here: without its line break the
    // document is incomplete.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (const size_t end = text.find('\n'); end != std::string::npos) {
      line = text.substr(0, end);
      // These bytes already belong to later documents; losing them would cut the next line short.
      rest = text.substr(end + 1);
      return fd;
    }
    if (text.size() > kMaxAnswer) break;
  }
  ::close(fd);
  return -1;
}

}  // namespace

std::unique_ptr<StatusSubscription> StatusSubscription::follow(
    const std::string& folder, const std::function<bool(const std::string&)>& wanted,
    std::chrono::milliseconds patience) {
  // As for ask_reporters: a folder others may write to may hold anyone's sockets.
  if (!distrust_of_folder(folder).empty()) return nullptr;
  const auto deadline = Clock::now() + patience;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".watch") continue;
    std::string line;
    std::string rest;
    const int fd = first_line_of(entry.path().string(), deadline, line, rest);
    if (fd < 0) continue;
    // The first document decides, and the first match wins; other connections are closed before
    // the next is tried.
    if (wanted(line)) {
      return std::unique_ptr<StatusSubscription>(
          new StatusSubscription(fd, std::move(line), std::move(rest)));
    }
    ::close(fd);
  }
  return nullptr;
}

// Takes over the descriptor, which must be non-blocking for read() to return. rest may already
// hold whole lines that polling the descriptor would not announce; read() delivers them even when
// no new bytes arrive.
StatusSubscription::StatusSubscription(int fd, std::string first, std::string rest)
    : fd_(fd), first_(std::move(first)), buffer_(std::move(rest)) {}

StatusSubscription::~StatusSubscription() {
  ::close(fd_);
}

// Takes what has arrived without waiting. An empty list means no whole line yet; std::nullopt
// means the subscription is over.
std::optional<std::vector<std::string>> StatusSubscription::read() {
  char buf[65536];
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      ended = true;
      break;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    if (buffer_.size() > kMaxAnswer + 1) return std::nullopt;
  }
  std::vector<std::string> lines;
  // From "a\nb\nc" this returns "a" and "b" and keeps "c" in buffer_ until its line break comes.
  size_t start = 0;
  for (size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(buffer_.substr(start, end - start));
  buffer_.erase(0, start);
  // Lines that arrive together with the end are still handed out; the next call meets the end
  // again and returns std::nullopt.
  if (ended && lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace tarnwick
