/*
 * Opens the settings file a command works with and ties it to the credential store item for its
 * token, with a time limit on each call to that store. `open_settings` settles the file's path
 * first, derives the token account from it, and builds the credential store and then the settings
 * store on top. `load_settings` reads the record through the result.
 */
#include "settings-access.h"

#include <filesystem>
#include <future>
#include <thread>

#include "status-endpoint.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;

// Runs each call of the wrapped store on a thread of its own and waits at most `patience_` for the
// answer.
class BoundedCredentialStore : public CredentialStore {
 public:
  BoundedCredentialStore(std::shared_ptr<CredentialStore> inner, std::chrono::milliseconds patience)
      : inner_(std::move(inner)), patience_(patience) {}

  Result<std::optional<std::string>> read() override {
    return bounded<Result<std::optional<std::string>>>([](CredentialStore& s) { return s.read(); });
  }
  Status write(const std::string& token) override {
    // The token is captured by value because the call may outlive `write` and the caller's string.
    return bounded<Status>([token](CredentialStore& s) { return s.write(token); });
  }
  Status remove() override {
    return bounded<Status>([](CredentialStore& s) { return s.remove(); });
  }

 private:
  template <typename R, typename Call>
  R bounded(Call call) {
    // The promise and the inner store are shared with the thread, so both stay alive for a late
    // answer after this function, or the whole wrapper, is gone.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    std::thread asking([inner = inner_, promise, call] { promise->set_value(call(*inner)); });
    if (answer.wait_for(patience_) != std::future_status::ready) {
      // A `std::thread` destroyed while still joinable ends the program, so the thread is let go
      // before returning.
      asking.detach();
      return Error{"the Secret Service did not answer within " +
                   std::to_string(patience_.count() / 1000) + " s"};
    }
    asking.join();  // it has answered and only ends now
    return answer.get();
  }

  std::shared_ptr<CredentialStore> inner_;
  std::chrono::milliseconds patience_;
};

}  // namespace

std::shared_ptr<CredentialStore> bounded_credential_store(std::shared_ptr<CredentialStore> inner,
                                                          std::chrono::milliseconds patience) {
  return std::make_shared<BoundedCredentialStore>(std::move(inner), patience);
}

Result<std::unique_ptr<Settings>> open_settings(const std::string& config_option,
                                                std::chrono::milliseconds patience) {
  auto settings = std::make_unique<Settings>();
  auto dir = settings->paths->app_config_dir();
  if (!dir) return Error{"no app config dir: " + dir.error()};
  const std::string default_file = (fs::path(dir.value()) / "config.json").string();
  std::error_code ec;
  // A relative name is resolved against the current folder: `team.json` in `/home/a` becomes
  // `/home/a/team.json`. `ec` can only be set by this branch.
  settings->file = config_option.empty() ? default_file : fs::absolute(config_option, ec).string();
  if (ec) return Error{"cannot name " + config_option + ": " + ec.message()};
  const std::string account = token_account(settings->file, default_file);
  // Decided by the account, not by whether `--config` was given.
  settings->is_default = account == kDefaultTokenAccount;
  settings->credentials =
      bounded_credential_store(make_platform_credential_store(account), patience);
  settings->store = std::make_unique<SettingsStore>(*settings->paths, *settings->credentials,
                                                    settings->is_default ? "" : settings->file);
  return settings;
}

Result<Config> load_settings(Settings& settings, std::string* token_problem) {
  std::error_code ec;
  // `symlink_status` does not follow links, so a link whose target is gone counts as present and
  // gives an error instead of the empty record.
  if (fs::exists(fs::symlink_status(settings.file, ec))) {
    if (auto read = read_config_file(settings.file); !read)
      return Error{"cannot use the settings: " + read.error()};
  }
  return settings.store->load_config(token_problem);
}

bool reporter_running(const std::string& settings_file) {
  return reporter_holds(reporter_socket_folder(), settings_file);
}

}  // namespace tarnwick::cli
