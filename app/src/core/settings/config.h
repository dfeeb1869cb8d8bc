#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "credential-store.h"
#include "paths.h"
#include "result.h"

namespace tarnwick {

// The settings record; fields are kept and written in this order. Empty means "not set".
struct Config {
  std::string url;
  std::string token;
  std::string user;
  std::string repo_path;
  std::string ignore;
  // Added later as optional keys: files without them, and older readers, keep working.
  bool notify_collisions = true;
  bool notify_same_file = false;       // also notify when only the file is shared
  bool count_same_lines_only = false;  // the title's 🔴 N counts "same lines" files only
  bool check_upstream = true;          // fetch and test-merge the branch's upstream
  // Where the token is kept on a machine without a Secret Service (a file of mode 0600);
  // empty: the credential store. Written to the file only when set.
  std::string token_file{};

  bool operator==(const Config&) const = default;
};

// The one shared state. The lock is held only to copy or replace the record.
class AppState {
 public:
  Config copy() const;
  void replace(Config config);

 private:
  mutable std::mutex mu_;
  Config config_;
};

// The settings file's exact text: two-space indent, keys in declared order, no final line break,
// the token blanked (it lives in the credential store). Fails with the JSON writer's message
// when a field is not UTF-8.
Result<std::string> config_file_text(Config config);

// Decides whether a repeated key fails the parse: the depth of its object (1 for the
// top-level value), the key under which that object sits (none at the top or in an array),
// and the key itself. Repeats that do not matter keep the last value.
using DuplicateRule = std::function<bool(size_t depth, const std::optional<std::string>& member_of,
                                         const std::string& key)>;

// Parses JSON text, rejecting the repeated keys that `matters` picks (all of them when it is
// empty) and trailing non-whitespace text. The error names the repeated key.
Result<nlohmann::json> parse_json_checking_duplicates(std::string_view text,
                                                      const DuplicateRule& matters);

// One of the record's keys: url, token, user, repo_path, ignore, token_file, and the switches
// notify_collisions, notify_same_file, count_same_lines_only, check_upstream.
bool is_config_key(std::string_view key);

// Reads a record from a parsed JSON object: url, token, user, repo_path required strings,
// ignore and token_file optional strings, the switches optional booleans (notify_collisions
// and check_upstream on when missing, notify_same_file and count_same_lines_only off), other
// keys skipped. The error names the offending key.
Result<Config> config_from_json(const nlohmann::json& value);

// The settings file's reader: JSON text to a record. Rejects the whole text when one of the
// record's keys repeats, a required key is missing, a value has the wrong type, or
// anything but whitespace follows the object. Other keys are skipped, whatever they hold.
Result<Config> parse_config(std::string_view text);

// The record as a JSON object with keys url, token, user, repo_path, ignore, notify_collisions,
// notify_same_file, count_same_lines_only, check_upstream in this order, then token_file when
// it is set.
nlohmann::ordered_json config_to_json(const Config& config);

// The settings file's record, or what is wrong with the file: missing or unreadable ("cannot
// read <path>: <reason>") or rejected by parse_config ("<path>: <reason>"). The token is as
// the file holds it (blank as written).
Result<Config> read_config_file(const std::string& path);

// Locates, loads and stores the settings file and the token's credential item.
// Both services must outlive the store.
class SettingsStore {
 public:
  // `config_file`, when given, is the settings file instead of config.json in the
  // application's configuration directory.
  SettingsStore(PathResolver& paths, CredentialStore& credentials, std::string config_file = {});

  // The settings file's path; creates the directory on the way (failure ignored).
  // Fails with "no app config dir: <reason>" when the directory cannot be named;
  // callers at start-up treat that as fatal.
  Result<std::string> config_path();

  // Never fails for a bad file: missing, unreadable, invalid or rejected files give the
  // default record. The token is what load_token finds; when it finds none the file's stays,
  // and why none was found goes to `token_problem` when given. Fails only as config_path does.
  Result<Config> load_config(std::string* token_problem = nullptr);

  // Sets config.token from the credential item, or, when the store has none or cannot be
  // reached, from config.token_file (read_token_file's checks); else a token the settings file
  // holds stays. Fails with the reason no token was found: the token file's error, or the
  // store's when no token file is named.
  Status load_token(Config& config);

  // Writes the token to config.token_file when it is set (and removes any credential item,
  // which load_token would take first), otherwise to the credential store; an empty token
  // removes the file or item. Then
  // replaces the settings file atomically with the token blanked. Errors: the store's text,
  // or the OS's description followed by " (os error N)".
  Status store_config(const Config& config);

 private:
  PathResolver& paths_;
  CredentialStore& credentials_;
  std::string config_file_;
};

}  // namespace tarnwick
