#include "commands.h"

#include <algorithm>
#include <iterator>

#include "board-client.h"
#include "build-info.h"
#include "dirty-files.h"
#include "look.h"
#include "status-json.h"
#include "text.h"

namespace tarnwick {
namespace {

using Json = CommandResult;

// Reads the arguments of one command; the first problem is kept as the error text.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object)
      : command_(command), object_(object) {}

  std::optional<std::string> required_text(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return fail("command " + command_ + " missing required key " + key);
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return it->get<std::string>();
  }

  // A missing key and null both give the empty text.
  std::optional<std::string> optional_text(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::string();
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    return it->get<std::string>();
  }

  // A missing key and null both give std::nullopt; a wrong type leaves its error in error().
  std::optional<bool> optional_bool(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return wrong_type(key, *it, "a boolean");
    return it->get<bool>();
  }

  const nlohmann::json* required_value(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      fail("command " + command_ + " missing required key " + key);
      return nullptr;
    }
    return &*it;
  }

  std::string invalid(const char* key, const std::string& detail) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail;
  }

  const std::string& error() const { return error_; }

 private:
  std::nullopt_t fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return std::nullopt;
  }
  std::nullopt_t wrong_type(const char* key, const nlohmann::json& value, const char* expected) {
    return fail(
        invalid(key, std::string("invalid type: ") + value.type_name() + ", expected " + expected));
  }

  std::string command_;
  const nlohmann::json& object_;
  std::string error_;
};

void get_config(CommandServices& services, Args&, Reply reply) {
  reply(config_to_json(services.state.copy()));
}

void save_config(CommandServices& services, Args& args, Reply reply) {
  const nlohmann::json* value = args.required_value("config");
  if (value == nullptr) return reply(Error{args.error()});
  auto config = config_from_json(*value);
  if (!config) return reply(Error{args.invalid("config", config.error())});
  // The page knows nothing of token_file: a record without it keeps the one in use.
  if (!value->contains("token_file")) config.value().token_file = services.state.copy().token_file;
  if (auto stored = services.settings.store_config(config.value()); !stored)
    return reply(Error{stored.error()});
  services.state.replace(std::move(config).value());
  reply(Json(nullptr));
}

void repo_info(CommandServices& services, Args& args, Reply reply) {
  const auto path = args.required_text("path");
  const auto ignore = args.optional_text("ignore");
  if (!path || !ignore) return reply(Error{args.error()});
  // The reporter's own look, so that the page shows what the next report will carry; a failed
  // look (a folder git cannot read) answers empty texts and no files.
  SlowWork work = [path = *path, patterns = ignore_patterns(*ignore),
                   stop = services.stop]() -> Result<Json> {
    const Snapshot seen = snapshot_from_git(path, patterns, stop);
    Json info = Json::object();
    info["repo"] = seen.repo;
    info["branch"] = seen.branch;
    info["dirty"] = static_cast<std::uint64_t>(seen.files.size());
    return info;
  };
  if (!services.run_off_thread) return reply(work());
  services.run_off_thread(std::move(work), std::move(reply));
}

void open_external(WindowServices& services, Args& args, Reply reply) {
  const auto url = args.required_text("url");
  if (!url) return reply(Error{args.error()});
  if (is_openable_address(*url) && services.open_url) services.open_url(*url);
  reply(Json(nullptr));
}

// The answer comes when the dialog closes, possibly after dispatch returned.
void pick_folder(WindowServices& services, Args&, Reply reply) {
  services.picker.pick([reply = std::move(reply)](std::optional<std::string> folder) {
    // A folder name need not be UTF-8; JSON text must be.
    reply(folder ? Json(sanitize_utf8(*folder)) : Json(nullptr));
  });
}

// {} reads the login start entry's state; {"enabled": bool} writes or removes it first.
void autostart(CommandServices& services, Args& args, Reply reply) {
  const std::optional<bool> enabled = args.optional_bool("enabled");
  if (!args.error().empty()) return reply(Error{args.error()});
  if (services.autostart == nullptr) return reply(Error{"starting at login is not available"});
  if (enabled) {
    if (auto set = services.autostart->set(*enabled); !set) return reply(Error{set.error()});
  }
  Json answer = Json::object();
  answer["enabled"] = services.autostart->enabled();
  reply(std::move(answer));
}

// The last cycle's status and the last upstream check, each with a count the page compares to
// skip redrawing.
void get_status(CommandServices& services, Args&, Reply reply) {
  Json answer = Json::object();
  if (services.status == nullptr) {
    answer["cycle"] = 0;
    answer["status"] = nullptr;
    answer["upstream_check"] = 0;
    answer["upstream"] = nullptr;
    return reply(std::move(answer));
  }
  auto [status, cycles] = services.status->get();
  answer["cycle"] = cycles;
  answer["status"] = cycles > 0 ? status_to_json(status) : Json(nullptr);
  auto [upstream, checks] = services.status->upstream();
  answer["upstream_check"] = checks;
  answer["upstream"] = checks > 0 ? upstream_to_json(upstream) : Json(nullptr);
  reply(std::move(answer));
}

template <typename Services>
struct Command {
  std::string_view name;
  void (*run)(Services& services, Args& args, Reply reply);
};

constexpr Command<CommandServices> kProgramCommands[] = {
    {"get_config", get_config}, {"save_config", save_config}, {"repo_info", repo_info},
    {"autostart", autostart},   {"get_status", get_status},
};

constexpr Command<WindowServices> kWindowCommands[] = {
    {"open_external", open_external},
    {"pick_folder", pick_folder},
};

template <typename Services, std::size_t N>
const Command<Services>* find_command(const Command<Services> (&table)[N], std::string_view name) {
  const auto* const found =
      std::find_if(std::begin(table), std::end(table),
                   [name](const Command<Services>& c) { return c.name == name; });
  return found == std::end(table) ? nullptr : found;
}

// Reads the argument object and runs the command, or answers what is wrong with the arguments.
template <typename Services>
void run_command(const Command<Services>& command, Services& services, std::string_view args_json,
                 Reply reply) {
  const std::string name(command.name);
  const std::string_view text = args_json.empty() ? std::string_view("{}") : args_json;
  // save_config reads `config` as the settings file is read: its own keys may not repeat.
  auto parsed = parse_json_checking_duplicates(
      text, [](size_t depth, const std::optional<std::string>& member_of, const std::string& key) {
        return depth == 2 && member_of == "config" && is_config_key(key);
      });
  if (!parsed) return reply(Error{"invalid args for command `" + name + "`: " + parsed.error()});
  if (!parsed.value().is_object())
    return reply(Error{"invalid args for command `" + name +
                       "`: invalid type: " + parsed.value().type_name() + ", expected an object"});
  Args args(name, parsed.value());
  command.run(services, args, std::move(reply));
}

}  // namespace

CommandTable::CommandTable(CommandServices services) : services_(std::move(services)) {}

void CommandTable::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
  const Command<CommandServices>* command = find_command(kProgramCommands, name);
  if (command == nullptr) return reply(Error{"command " + std::string(name) + " not found"});
  run_command(*command, services_, args_json, std::move(reply));
}

WindowCommandTable::WindowCommandTable(WindowServices services) : services_(std::move(services)) {}

void WindowCommandTable::dispatch(std::string_view name, std::string_view args_json, Reply reply) {
  const Command<WindowServices>* command = find_command(kWindowCommands, name);
  if (command != nullptr) return run_command(*command, services_, args_json, std::move(reply));
  if (!services_.program) return reply(Error{"command " + std::string(name) + " not found"});
  services_.program(name, args_json, std::move(reply));
}

bool is_openable_address(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && rest.starts_with("//") && rest.size() > 2;
}

void open_board(const AppState& state, const UrlOpener& open_url) {
  const std::string link = board_link(state.copy().url, kHostedBoardUrl);
  if (open_url && is_openable_address(link)) open_url(link);
}

}  // namespace tarnwick
