#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dirty-files.h"
#include "git.h"
#include "text.h"
#include "watch.h"

namespace tarnwick {
namespace {

constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                               IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr uint32_t kGitMask = kTreeMask;

// More paths than this at once are not worth asking git about: something changed.
constexpr std::size_t kMostPathsToCheck = 200;

// File systems whose changes made on another machine raise no events here.
bool lacks_change_events(const std::string& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9p
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// A privacy pattern that drops every file under `dir` from the report. Patterns that match a
// folder's own name drop only that name, not what lies under it.
bool patterns_cover_folder(const std::vector<std::string>& patterns, const std::string& dir) {
  for (const auto& p : patterns) {
    if (p.find('*') == std::string::npos) {
      if (dir == p || (dir.size() > p.size() && dir.starts_with(p) && dir[p.size()] == '/'))
        return true;
    } else if (p.ends_with('*') && pattern_matches(p, dir + "/")) {
      return true;
    }
  }
  return false;
}

bool patterns_cover_file(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns)
    if (pattern_matches(p, path)) return true;
  return false;
}

class InotifyWatcher : public ChangeWatcher {
 public:
  explicit InotifyWatcher(WatchOptions options) : options_(std::move(options)) {}
  ~InotifyWatcher() override { close_fd(); }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  Status start();
  WatchVerdict take_changes() override;
  int wait_handle() const override { return fd_; }

 private:
  enum class Kind { kTree, kGitDir, kRefs };
  struct Watched {
    Kind kind;
    std::string path;  // relative to the top for the tree, absolute otherwise
  };

  Status learn_layout();
  void learn_ignored();
  Status watch_all();
  Status add_watch(const std::string& absolute, Kind kind, const std::string& path);
  Status watch_tree(const std::string& relative);
  Status watch_refs(const std::string& absolute);
  void forget_tree(const std::string& relative);
  void close_fd();

  // Reads every queued event; false when the watch is broken.
  bool drain();
  void on_event(const inotify_event& event);
  void on_tree_event(const Watched& where, const inotify_event& event);
  bool ignored_file(const std::string& path) const;
  bool ignored_folder(const std::string& path) const;
  bool git_ignores_some_not(const std::vector<std::string>& paths);

  WatchOptions options_;
  std::string top_, git_dir_, common_dir_;
  int fd_ = -1;
  std::unordered_map<int, Watched> watched_;
  std::unordered_set<std::string> ignored_;  // what git ignores, folders without the slash
  std::size_t limit_ = 0;

  // Gathered while draining.
  bool changed_ = false;
  bool broken_ = false;
  bool rescan_ = false;
  std::vector<std::string> to_check_;  // changed paths git may ignore
  std::vector<std::string> new_folders_;
};

Status InotifyWatcher::start() {
  if (lacks_change_events(options_.folder)) return Error{"the file system raises no change events"};
  if (auto layout = learn_layout(); !layout) return layout;
  learn_ignored();
  return watch_all();
}

Status InotifyWatcher::learn_layout() {
  const auto lines = split_nonempty(git(options_.folder,
                                        {"rev-parse", "--path-format=absolute", "--show-toplevel",
                                         "--git-dir", "--git-common-dir"},
                                        options_.stop),
                                    '\n');
  if (lines.size() != 3) return Error{"not a working copy"};
  top_ = lines[0];
  git_dir_ = lines[1];
  common_dir_ = lines[2];
  return ok_status();
}

// Folders git ignores are not watched: a build writing into them raises nothing.
void InotifyWatcher::learn_ignored() {
  ignored_.clear();
  const std::string listing =
      git(top_, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
          options_.stop);
  for (auto& entry : split_nonempty(listing, '\0')) {
    if (entry.ends_with('/')) entry.pop_back();
    ignored_.insert(std::move(entry));
  }
}

void InotifyWatcher::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  watched_.clear();
}

Status InotifyWatcher::watch_all() {
  close_fd();
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return Error{std::string("inotify: ") + std::strerror(errno)};
  limit_ = options_.max_watches;
  if (auto s = add_watch(git_dir_, Kind::kGitDir, git_dir_); !s) return s;
  if (common_dir_ != git_dir_)
    if (auto s = add_watch(common_dir_, Kind::kGitDir, common_dir_); !s) return s;
  if (auto s = add_watch(common_dir_ + "/info", Kind::kGitDir, common_dir_ + "/info"); !s) {
    // A repository without an info folder is fine; the limit is not.
    if (s.error() != "missing") return s;
  }
  if (auto s = watch_refs(common_dir_ + "/refs"); !s) return s;
  return watch_tree("");
}

Status InotifyWatcher::add_watch(const std::string& absolute, Kind kind, const std::string& path) {
  if (limit_ != 0 && watched_.size() >= limit_) return Error{"the limit on watches was reached"};
  const int wd =
      inotify_add_watch(fd_, absolute.c_str(), kind == Kind::kTree ? kTreeMask : kGitMask);
  if (wd < 0) {
    if (errno == ENOSPC)
      return Error{"the system's limit on watches (max_user_watches) was reached"};
    if (errno == ENOENT || errno == ENOTDIR) return Error{"missing"};
    return Error{std::string("inotify: ") + std::strerror(errno)};
  }
  watched_[wd] = Watched{kind, path};
  return ok_status();
}

// Watches a folder of the working copy and every folder under it that git does not ignore.
// A folder that vanishes while being walked is skipped: its removal raises its own event.
Status InotifyWatcher::watch_tree(const std::string& relative) {
  const std::string absolute = relative.empty() ? top_ : top_ + "/" + relative;
  if (auto s = add_watch(absolute, Kind::kTree, relative); !s)
    return s.error() == "missing" && !relative.empty() ? ok_status() : s;
  DIR* dir = opendir(absolute.c_str());
  if (dir == nullptr) return ok_status();
  std::vector<std::string> folders;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_dir =
          lstat((absolute + "/" + std::string(name)).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_dir) folders.push_back(join(relative, name));
  }
  closedir(dir);
  for (const auto& folder : folders) {
    if (ignored_folder(folder)) continue;
    if (auto s = watch_tree(folder); !s) return s;
  }
  return ok_status();
}

Status InotifyWatcher::watch_refs(const std::string& absolute) {
  if (auto s = add_watch(absolute, Kind::kRefs, absolute); !s)
    return s.error() == "missing" ? ok_status() : s;
  DIR* dir = opendir(absolute.c_str());
  if (dir == nullptr) return ok_status();
  std::vector<std::string> folders;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
      folders.push_back(absolute + "/" + std::string(name));
  }
  closedir(dir);
  for (const auto& folder : folders) {
    // What a fetch brings changes nothing a look reports.
    if (folder == common_dir_ + "/refs/remotes") continue;
    if (auto s = watch_refs(folder); !s) return s;
  }
  return ok_status();
}

void InotifyWatcher::forget_tree(const std::string& relative) {
  const std::string prefix = relative + "/";
  for (auto it = watched_.begin(); it != watched_.end();) {
    const auto& w = it->second;
    if (w.kind == Kind::kTree && (w.path == relative || w.path.starts_with(prefix))) {
      inotify_rm_watch(fd_, it->first);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
}

bool InotifyWatcher::ignored_folder(const std::string& path) const {
  return ignored_.contains(path) || patterns_cover_folder(options_.patterns, path);
}

// The path itself or a folder above it is ignored by git or dropped by the privacy patterns.
bool InotifyWatcher::ignored_file(const std::string& path) const {
  if (patterns_cover_file(options_.patterns, path)) return true;
  for (size_t slash = path.size(); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    if (ignored_.contains(path.substr(0, slash))) return true;
    if (slash == 0) break;
  }
  return false;
}

WatchVerdict InotifyWatcher::take_changes() {
  changed_ = false;
  to_check_.clear();
  new_folders_.clear();
  if (broken_ || !drain()) {
    broken_ = true;
    return WatchVerdict::kUnavailable;
  }
  // New folders are always asked about, so an ignored one is never watched.
  if (changed_) to_check_ = new_folders_;
  if (!to_check_.empty()) changed_ = git_ignores_some_not(to_check_) || changed_;
  for (const auto& folder : new_folders_) {
    if (ignored_.contains(folder)) continue;
    changed_ = true;
    forget_tree(folder);
    if (!watch_tree(folder)) broken_ = true;
  }
  if (rescan_) {
    rescan_ = false;
    changed_ = true;
    learn_ignored();
    if (!watch_all()) broken_ = true;
  }
  if (broken_) return WatchVerdict::kUnavailable;
  return changed_ ? WatchVerdict::kChanged : WatchVerdict::kQuiet;
}

bool InotifyWatcher::drain() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) return errno == EAGAIN || errno == EINTR ? !broken_ : false;
    if (got == 0) return !broken_;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      on_event(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void InotifyWatcher::on_event(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    rescan_ = true;
    return;
  }
  const auto it = watched_.find(event.wd);
  if (it == watched_.end()) return;
  const Watched where = it->second;
  if (event.mask & IN_IGNORED) {
    watched_.erase(it);
    // The top of the working copy or the repository itself went away or moved.
    if (where.kind != Kind::kRefs && (where.kind != Kind::kTree || where.path.empty()))
      broken_ = true;
    return;
  }
  if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    if (where.kind == Kind::kGitDir || (where.kind == Kind::kTree && where.path.empty()))
      broken_ = true;
    return;
  }
  const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
  if (where.kind == Kind::kTree) return on_tree_event(where, event);
  // A lock file comes and goes around every update; the update itself lands by a rename.
  if (name.ends_with(".lock") || name == "FETCH_HEAD") return;
  if (where.kind == Kind::kGitDir && name == "exclude") rescan_ = true;
  if (where.kind == Kind::kRefs && (event.mask & IN_ISDIR) &&
      (event.mask & (IN_CREATE | IN_MOVED_TO))) {
    const std::string folder = where.path + "/" + std::string(name);
    if (folder == common_dir_ + "/refs/remotes") return;
    if (!watch_refs(folder)) broken_ = true;
  }
  changed_ = true;
}

void InotifyWatcher::on_tree_event(const Watched& where, const inotify_event& event) {
  const std::string_view name(event.name);
  if (name.empty() || name == ".git") return;
  const std::string path = join(where.path, name);
  if (name == ".gitignore") {
    rescan_ = true;
    return;
  }
  const bool is_dir = (event.mask & IN_ISDIR) != 0;
  if (is_dir && (event.mask & IN_MOVED_FROM)) forget_tree(path);
  if (is_dir && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
    if (ignored_folder(path)) return;
    new_folders_.push_back(path);
    to_check_.push_back(path);
    return;
  }
  if (is_dir && ignored_folder(path)) return;
  if (!is_dir && ignored_file(path)) return;
  to_check_.push_back(path);
}

// Asks git which of the changed paths it ignores; remembers those. True when some path is not
// ignored (or there are too many to ask about).
bool InotifyWatcher::git_ignores_some_not(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> unique(paths.begin(), paths.end());
  if (unique.size() > kMostPathsToCheck) return true;
  // One path a line; a name git would have to quote is left out, which only costs a git run.
  std::vector<std::string> args = {"-c", "core.quotePath=false", "check-ignore", "--"};
  for (const auto& path : unique)
    if (path.find_first_of("\n\"\\") == std::string::npos) args.push_back(path);
  const auto ignored = split_nonempty(git(top_, args, options_.stop), '\n');
  for (const auto& path : ignored) ignored_.insert(path);
  return ignored.size() < unique.size();
}

}  // namespace

Result<std::unique_ptr<ChangeWatcher>> make_platform_watcher(const WatchOptions& options) {
  auto watcher = std::make_unique<InotifyWatcher>(options);
  if (auto started = watcher->start(); !started) return Error{started.error()};
  return std::unique_ptr<ChangeWatcher>(std::move(watcher));
}

}  // namespace tarnwick
