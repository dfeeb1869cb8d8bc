#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "file-replace.h"
#include "token-file.h"

namespace tarnwick {
namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Error{std::string("missing field `") + key + "`"};
  if (!it->is_string())
    return Error{std::string("invalid type: ") + it->type_name() + ", expected a string for `" +
                 key + "`"};
  return it->get<std::string>();
}

// Far above any real settings file, small enough that reading it cannot stall the start.
constexpr off_t kMaxSettingsFileSize = 1 << 20;

// The settings file's text, or nothing when it is missing, unreadable, not a regular file
// (a FIFO would block, a device can be endless) or larger than kMaxSettingsFileSize.
std::optional<std::string> read_settings_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSettingsFileSize) {
    // Reads one byte past the limit so a file that grew since fstat is caught too.
    std::string buf(static_cast<size_t>(kMaxSettingsFileSize) + 1, '\0');
    size_t got = 0;
    ssize_t n = 0;
    while (got < buf.size()) {
      n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (n >= 0 && got <= static_cast<size_t>(kMaxSettingsFileSize)) {
      buf.resize(got);
      text = std::move(buf);
    }
  }
  ::close(fd);
  return text;
}

// Writes the whole file through a temporary file in the same folder, flushed to disk and
// renamed over the old one, so a crash leaves either the old or the new file, never a part.
Status write_file_atomically(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  fs::path target(path);
  std::error_code ec;
  // A settings file kept as a symlink (dotfile managers) stays one: replace what it points at.
  if (fs::is_symlink(target, ec)) {
    const auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const int err = replace_file(target, text, ".config.json.XXXXXX", NewFileMode::kAsBefore);
  if (err != 0) return Error{os_error_text(err)};
  return ok_status();
}

// Where a parse stopped, without the text around it: nlohmann's message quotes the input
// ("last read: '...'"), which in a settings file can be a token typed in by hand.
std::string syntax_error_at(std::string_view text, size_t byte) {
  const size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "syntax error at line " + std::to_string(line) + ", column " +
         std::to_string(end - line_start + 1);
}

}  // namespace

Config AppState::copy() const {
  std::lock_guard lock(mu_);
  return config_;
}

void AppState::replace(Config config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

Result<std::string> config_file_text(Config config) {
  config.token.clear();
  try {
    return config_to_json(config).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

Result<nlohmann::json> parse_json_checking_duplicates(std::string_view text,
                                                      const DuplicateRule& matters) {
  // nlohmann-json takes a NUL byte outside a string for the end of the input, so an object
  // followed by NUL bytes and more would pass. No JSON text holds a raw NUL byte.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return Error{"syntax error: NUL byte at offset " + std::to_string(nul)};
  // nlohmann-json keeps the last of two equal keys; track the keys of each open object.
  struct Frame {
    bool is_object = false;
    std::optional<std::string> member_of;  // the key under which this object sits
    size_t depth = 0;                      // 1 for the top-level value
    std::set<std::string> seen;
    std::string last_key;
  };
  std::vector<Frame> open;
  std::optional<std::string> duplicate;
  const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      Frame frame;
      frame.is_object = event == Event::object_start;
      if (!open.empty() && open.back().is_object) frame.member_of = open.back().last_key;
      frame.depth = open.size() + 1;
      open.push_back(std::move(frame));
    } else if ((event == Event::object_end || event == Event::array_end) && !open.empty()) {
      open.pop_back();
    } else if (event == Event::key && !open.empty()) {
      Frame& frame = open.back();
      frame.last_key = parsed.get<std::string>();
      if (!matters || matters(frame.depth, frame.member_of, frame.last_key)) {
        if (!frame.seen.insert(frame.last_key).second && !duplicate) duplicate = frame.last_key;
      }
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
    if (duplicate) return Error{"duplicate field `" + *duplicate + "`"};
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    return Error{syntax_error_at(text, e.byte)};
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

bool is_config_key(std::string_view key) {
  return key == "url" || key == "token" || key == "user" || key == "repo_path" || key == "ignore" ||
         key == "notify_collisions" || key == "notify_same_file" ||
         key == "count_same_lines_only" || key == "check_upstream" || key == "token_file";
}

Result<Config> parse_config(std::string_view text) {
  // Only the record's own keys may not repeat; other keys are skipped whatever they hold.
  auto parsed = parse_json_checking_duplicates(
      text, [](size_t depth, const std::optional<std::string>&, const std::string& key) {
        return depth == 1 && is_config_key(key);
      });
  if (!parsed) return Error{parsed.error()};
  return config_from_json(parsed.value());
}

Result<Config> config_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return Error{std::string("invalid type: ") + value.type_name() + ", expected an object"};
  Config config;
  const std::array<std::pair<const char*, std::string*>, 4> required{{
      {"url", &config.url},
      {"token", &config.token},
      {"user", &config.user},
      {"repo_path", &config.repo_path},
  }};
  for (const auto& [key, field] : required) {
    auto text = required_text(value, key);
    if (!text) return Error{text.error()};
    *field = std::move(text).value();
  }
  for (const auto& [key, field] :
       {std::pair{"ignore", &config.ignore}, std::pair{"token_file", &config.token_file}}) {
    if (!value.contains(key)) continue;
    auto text = required_text(value, key);
    if (!text) return Error{text.error()};
    *field = std::move(text).value();
  }
  const std::array<std::pair<const char*, bool*>, 4> switches{{
      {"notify_collisions", &config.notify_collisions},
      {"notify_same_file", &config.notify_same_file},
      {"count_same_lines_only", &config.count_same_lines_only},
      {"check_upstream", &config.check_upstream},
  }};
  for (const auto& [key, field] : switches) {
    const auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean())
      return Error{std::string("invalid type: ") + it->type_name() + ", expected a boolean for `" +
                   key + "`"};
    *field = it->get<bool>();
  }
  return config;
}

nlohmann::ordered_json config_to_json(const Config& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["url"] = config.url;
  out["token"] = config.token;
  out["user"] = config.user;
  out["repo_path"] = config.repo_path;
  out["ignore"] = config.ignore;
  out["notify_collisions"] = config.notify_collisions;
  out["notify_same_file"] = config.notify_same_file;
  out["count_same_lines_only"] = config.count_same_lines_only;
  out["check_upstream"] = config.check_upstream;
  if (!config.token_file.empty()) out["token_file"] = config.token_file;
  return out;
}

Result<Config> read_config_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot read " + path + ": " + os_error_text(errno)};
  ::close(fd);
  const auto text = read_settings_file(path);
  if (!text) return Error{"cannot read " + path + ": not a regular file of at most 1 MiB"};
  auto config = parse_config(*text);
  if (!config) return Error{path + ": " + config.error()};
  return config;
}

SettingsStore::SettingsStore(PathResolver& paths, CredentialStore& credentials,
                             std::string config_file)
    : paths_(paths), credentials_(credentials), config_file_(std::move(config_file)) {}

Result<std::string> SettingsStore::config_path() {
  if (!config_file_.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(config_file_).parent_path(), ignored);
    return config_file_;
  }
  auto dir = paths_.app_config_dir();
  if (!dir) return Error{"no app config dir: " + dir.error()};
  std::error_code ignored;
  std::filesystem::create_directories(dir.value(), ignored);
  return (std::filesystem::path(dir.value()) / "config.json").string();
}

Result<Config> SettingsStore::load_config(std::string* token_problem) {
  auto path = config_path();
  if (!path) return Error{path.error()};

  Config config;
  if (const auto text = read_settings_file(path.value())) {
    if (auto read = parse_config(*text)) config = std::move(read).value();
  }
  // While no token is found the file's token stays.
  if (Status found = load_token(config); !found && token_problem != nullptr)
    *token_problem = found.error();
  return config;
}

Status SettingsStore::load_token(Config& config) {
  auto stored = credentials_.read();
  if (stored && stored.value()) {
    config.token = *stored.value();
    return ok_status();
  }
  if (!config.token_file.empty()) {
    auto token = read_token_file(config.token_file);
    if (!token) return Error{token.error()};
    config.token = std::move(token).value();
    return ok_status();
  }
  // A token written into the settings file by hand still counts.
  if (!config.token.empty()) return ok_status();
  if (!stored) return Error{stored.error()};
  return Error{"no token stored"};
}

Status SettingsStore::store_config(const Config& config) {
  auto text = config_file_text(config);
  if (!text) return Error{text.error()};

  Status stored = ok_status();
  if (!config.token_file.empty()) {
    stored = config.token.empty() ? remove_token_file(config.token_file)
                                  : write_token_file(config.token_file, config.token);
    // load_token asks the credential store first: an item left there would win over the file.
    if (stored) (void)credentials_.remove();
  } else {
    stored = config.token.empty() ? credentials_.remove() : credentials_.write(config.token);
  }
  if (!stored) return stored;

  auto path = config_path();
  if (!path) return Error{path.error()};
  return write_file_atomically(path.value(), text.value());
}

}  // namespace tarnwick
