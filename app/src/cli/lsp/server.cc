/*
 * Runs the language server: messages come in on standard input, status feeds report on working
 * copies, and the results go out as diagnostics and hover texts. Server::run() polls standard
 * input and an eventfd in one loop. Input passes through MessageReader and Dispatcher to the
 * handlers here. A feed's callback stores its result under mu_ and writes to the eventfd, and
 * take_statuses() then collects it and publishes the open documents of that working copy again.
 * Documents, statuses and the diagnostics last sent belong to the loop's thread and take no lock.
 */
#include "server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "build-info.h"
#include "diagnostics.h"
#include "dispatch.h"
#include "documents.h"
#include "framing.h"
#include "line-map.h"
#include "status-feed.h"
#include "work-tree.h"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;
using lsp::Json;
using Ordered = nlohmann::ordered_json;

// How often the editor's process is looked for, when it gave its id.
constexpr int kEditorCheckMs = 2'000;

// Goes to standard error, because standard output carries the protocol and a stray line there
// would break the framing.
void log_line(const std::string& line) {
  std::fprintf(stderr, "tarnwick lsp: %s\n", line.c_str());
}

// Writes all of `bytes` to standard output; false when the editor no longer reads it.
bool write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the rest is offered again until all are written.
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A missing key, or a value that is not an object, gives one shared null, so lookups can be
// chained without checks between them. Otherwise the reference points into `object`, which has to
// outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Missing, of another type and empty all come back as an empty string, so callers test for empty
// alone.
std::string text_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

lsp::Answer invalid_params(const std::string& why) {
  return {nullptr, lsp::RpcError{lsp::kInvalidParams, "Invalid params: " + why}};
}

class Server {
 public:
  explicit Server(std::string config_option) : config_option_(std::move(config_option)) {
    // Non-blocking, so that take_statuses() cannot hang on a read with nothing there. CLOEXEC
    // keeps the descriptor out of programs started later.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Server() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  int run();

 private:
  std::map<std::string, lsp::Dispatcher::Method, std::less<>> methods();
  lsp::Answer initialize(const Json& params);
  lsp::Answer hover(const Json& params);
  void did_open(const Json& params);
  void did_change(const Json& params);
  void did_save(const Json& params);
  void did_close(const Json& params);
  void workspace_folders(const Json& params);

  void send(const Json& message);
  // Follows the status of the working copy at `folder` (from its top folder on).
  std::string follow(const std::string& folder);
  void take_statuses();
  void publish(lsp::Document& document, bool base_may_differ);
  std::vector<lsp::Mark> marks_of(const lsp::Document& document,
                                  const std::function<LineSpan(LineSpan)>& to_buffer) const;
  bool editor_alive() const;

  std::string config_option_;
  // Set by the first failed write; send() does nothing from then on, and run() ends once it sees
  // it.
  bool output_closed_ = false;
  int wake_fd_ = -1;
  long editor_pid_ = 0;
  std::map<std::string, lsp::Document> documents_;  // by URI
  std::map<std::string, std::string> published_;    // URI -> the diagnostics last sent
  // An empty value records that no working copy was found, so the folder is not looked up again.
  std::map<std::string, std::string> tops_;         // folder -> its working copy's top folder
  std::map<std::string, std::unique_ptr<StatusFeed>> feeds_;  // by top folder
  std::map<std::string, StatusLook> statuses_;                // by top folder
  lsp::SinceBook since_;

  std::mutex mu_;  // guards the two below, written by the feeds' threads
  std::map<std::string, Ordered> arrived_;
  std::map<std::string, std::string> failed_;
  std::set<std::string> logged_failures_;
};

void Server::send(const Json& message) {
  if (output_closed_) return;
  // Invalid UTF-8 is replaced, as dump() would otherwise throw on it and the message would be
  // lost.
  const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!write_out(lsp::frame(body))) output_closed_ = true;
}

std::map<std::string, lsp::Dispatcher::Method, std::less<>> Server::methods() {
  using Method = lsp::Dispatcher::Method;
  // Both helpers fill one side of a Method and leave the other empty, which the dispatcher treats
  // as unknown. A hover sent without an id is therefore ignored. The handlers hold `this`, so the
  // table must not be used after the server is gone.
  const auto request = [this](lsp::Answer (Server::*handler)(const Json&)) {
    return Method{[this, handler](const Json& params) { return (this->*handler)(params); }, {}};
  };
  const auto notification = [this](void (Server::*handler)(const Json&)) {
    return Method{{}, [this, handler](const Json& params) { (this->*handler)(params); }};
  };
  return {
      {"initialize", request(&Server::initialize)},
      {"shutdown", Method{[](const Json&) { return lsp::Answer{}; }, {}}},
      {"textDocument/hover", request(&Server::hover)},
      {"initialized", Method{{}, [](const Json&) {}}},
      {"textDocument/didOpen", notification(&Server::did_open)},
      {"textDocument/didChange", notification(&Server::did_change)},
      {"textDocument/didSave", notification(&Server::did_save)},
      {"textDocument/didClose", notification(&Server::did_close)},
      {"workspace/didChangeWorkspaceFolders", notification(&Server::workspace_folders)},
  };
}

lsp::Answer Server::initialize(const Json& params) {
  if (!params.is_object()) return invalid_params("initialize takes an object");
  const Json& pid = member(params, "processId");
  // A null or missing processId leaves editor_pid_ at 0, which turns the check in editor_alive()
  // off.
  if (pid.is_number_integer() && pid.get<long>() > 0) editor_pid_ = pid.get<long>();
  std::vector<std::string> folders;
  // A missing or mistyped list counts as empty. The choice yields a value of its own, which the
  // loop keeps alive until it ends.
  for (const Json& folder : member(params, "workspaceFolders").is_array()
                                ? member(params, "workspaceFolders")
                                : Json::array()) {
    if (auto path = lsp::path_of_uri(text_member(folder, "uri"))) folders.push_back(*path);
  }
  // The older fields count only when the list gave no usable folder. rootUri comes first; rootPath
  // is a plain path and is taken undecoded.
  if (folders.empty()) {
    if (auto path = lsp::path_of_uri(text_member(params, "rootUri"))) {
      folders.push_back(*path);
    } else if (const std::string root = text_member(params, "rootPath"); !root.empty()) {
      folders.push_back(root);
    }
  }
  for (const std::string& folder : folders) follow(folder);
  // In the protocol a `change` of 1 asks for the full text with each change. lsp::apply_change()
  // takes ranges too.
  const Json capabilities = {
      {"textDocumentSync",
       {{"openClose", true}, {"change", 1}, {"save", {{"includeText", false}}}}},
      {"hoverProvider", true},
      {"workspace", {{"workspaceFolders", {{"supported", true}, {"changeNotifications", true}}}}},
  };
  return {Json{{"capabilities", capabilities},
               {"serverInfo", {{"name", "tarnwick"}, {"version", kVersion}}}},
          std::nullopt};
}

std::string Server::follow(const std::string& folder) {
  auto known = tops_.find(folder);
  if (known == tops_.end()) {
    auto top = work_tree_of(folder);
    known = tops_.emplace(folder, top ? top.value() : std::string()).first;
  }
  const std::string& top = known->second;
  // Feeds are keyed by top folder, so two folders of one working copy share a feed. Outside any
  // working copy the result is empty and no feed is started.
  if (top.empty() || feeds_.contains(top)) return top;
  // The callback runs on the feed's thread after this function has returned, so it takes its own
  // copy of `top`.
  feeds_.emplace(top, std::make_unique<StatusFeed>(top, config_option_, [this, top](auto doc) {
                   {
                     std::lock_guard lock(mu_);
                     if (doc) {
                       // A newer document replaces one the loop has not taken yet; only the latest
                       // matters.
                       arrived_[top] = std::move(doc).value();
                     } else {
                       failed_[top] = doc.error();
                     }
                   }
                   // Written after the result is stored. The other way round, the loop could wake,
                   // find nothing and leave the result lying until the next wake-up.
                   const std::uint64_t one = 1;
                   (void)!::write(wake_fd_, &one, sizeof one);
                 }));
  return top;
}

void Server::workspace_folders(const Json& params) {
  // Only `added` is acted on; a feed, once started, stays for as long as the server runs.
  for (const Json& folder : member(member(params, "event"), "added").is_array()
                                ? member(member(params, "event"), "added")
                                : Json::array()) {
    if (auto path = lsp::path_of_uri(text_member(folder, "uri"))) follow(*path);
  }
}

void Server::did_open(const Json& params) {
  const Json& item = member(params, "textDocument");
  const std::string uri = text_member(item, "uri");
  const Json& text = member(item, "text");
  if (uri.empty() || !text.is_string()) {
    log_line("didOpen without a document's uri and text");
    return;
  }
  lsp::Document document;
  document.uri = uri;
  document.text = text.get<std::string>();
  // A document whose URI is not a file path is still kept, with work_tree and path empty, and
  // marks_of() gives it no marks.
  if (const auto path = lsp::path_of_uri(uri)) {
    std::error_code ec;
    // The file and the top folder are both resolved, so a symbolic link in one of them does not
    // turn the relative path into one that climbs out with "..". The weak form also accepts a file
    // that is not on disk yet.
    const fs::path file = fs::weakly_canonical(*path, ec);
    document.work_tree = follow(file.parent_path().string());
    if (!document.work_tree.empty()) {
      const fs::path top = fs::weakly_canonical(document.work_tree, ec);
      document.path = file.lexically_relative(top).generic_string();
    }
  }
  // Opening a URI again replaces the whole entry, its base included.
  auto& stored = documents_.insert_or_assign(uri, std::move(document)).first->second;
  publish(stored, true);
}

void Server::did_change(const Json& params) {
  const auto found = documents_.find(text_member(member(params, "textDocument"), "uri"));
  if (found == documents_.end()) return;
  const Json& changes = member(params, "contentChanges");
  if (!changes.is_array()) return;
  // Applied in order, since each range refers to the text as the change before it left it. A
  // malformed entry is skipped and the others still count.
  for (const Json& change : changes) {
    if (!lsp::apply_change(found->second.text, change)) log_line("dropped a malformed change");
  }
  // Once for the whole batch and before publish(), which maps lines through the result.
  found->second.remap();
  publish(found->second, false);
}

void Server::did_save(const Json& params) {
  const auto found = documents_.find(text_member(member(params, "textDocument"), "uri"));
  if (found == documents_.end()) return;
  // Without a reporter, the feed looks again now rather than at its next turn.
  if (const auto feed = feeds_.find(found->second.work_tree); feed != feeds_.end())
    feed->second->refresh();
}

void Server::did_close(const Json& params) {
  const std::string uri = text_member(member(params, "textDocument"), "uri");
  documents_.erase(uri);
  if (const auto sent = published_.find(uri); sent != published_.end()) {
    // The editor keeps what it was last sent, so marks still on show are cleared with an empty
    // list. Nothing goes out when the last list was empty already.
    if (sent->second != "[]")
      send({{"jsonrpc", "2.0"},
            {"method", "textDocument/publishDiagnostics"},
            {"params", {{"uri", uri}, {"diagnostics", Json::array()}}}});
    published_.erase(sent);
  }
}

lsp::Answer Server::hover(const Json& params) {
  const auto found = documents_.find(text_member(member(params, "textDocument"), "uri"));
  const auto line = lsp::position_number(member(member(params, "position"), "line"));
  if (!line) return invalid_params("hover needs a position");
  // An empty answer becomes a null result, which the protocol reads as no hover here.
  if (found == documents_.end()) return {};
  const lsp::Document& document = found->second;
  // Maps lines through the diff that is already there, so a hover runs no git for it.
  const std::string text = lsp::hover_text(
      marks_of(document, [&](LineSpan base) { return document.to_buffer(base); }), *line);
  if (text.empty()) return {};
  return {Json{{"contents", {{"kind", "plaintext"}, {"value", text}}}}, std::nullopt};
}

std::vector<lsp::Mark> Server::marks_of(const lsp::Document& document,
                                        const std::function<LineSpan(LineSpan)>& to_buffer) const {
  const auto status = statuses_.find(document.work_tree);
  // No marks for a document outside a working copy, nor before the first status for it has
  // arrived.
  if (document.path.empty() || status == statuses_.end()) return {};
  return lsp::marks_for(status->second, document.path, to_buffer, [&](const std::string& name) {
    return since_.since(document.work_tree, document.path, name);
  });
}

// Sends the document's diagnostics when they differ from the last sent. With
// `base_may_differ`, the base version is read again (HEAD may have moved) when a line needs it.
void Server::publish(lsp::Document& document, bool base_may_differ) {
  // True means that the base at hand may be used as it is.
  bool base_read = !base_may_differ;
  const std::vector<lsp::Mark> marks = marks_of(document, [&](LineSpan base) {
    // Runs when the first mark asks for its lines, so a document without marks costs no git run.
    // read_base() sets `base` whatever the outcome, so it is called at most once per publish.
    // After an edit the base is read only if it never was.
    if (!document.base || !base_read) {
      document.read_base();
      base_read = true;
    }
    return document.to_buffer(base);
  });
  const Json diagnostics = lsp::diagnostics_json(marks, lsp::split_lines(document.text));
  std::string text = diagnostics.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto& sent = published_[document.uri];
  // A new entry starts as an empty string, which differs from "[]", so the first publish after
  // opening is sent even without marks. Later ones go out only on a change.
  if (sent == text) return;
  sent = std::move(text);
  send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", document.uri}, {"diagnostics", diagnostics}}}});
}

void Server::take_statuses() {
  // The read sets the counter back to zero and comes before the swap. A result stored after the
  // swap then raises it again and wakes the loop once more; read afterwards, that signal could be
  // swallowed. Several writes before one read add up to a single wake-up.
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::map<std::string, Ordered> arrived;
  std::map<std::string, std::string> failed;
  {
    // The lock covers the swap alone, so feeds do not wait while statuses are parsed and documents
    // published.
    std::lock_guard lock(mu_);
    arrived.swap(arrived_);
    failed.swap(failed_);
  }
  for (const auto& [top, why] : failed) {
    // The same failure may come back at each turn of a feed; each pair of folder and reason is
    // logged once.
    if (logged_failures_.insert(top + "\n" + why).second) log_line(why);
  }
  for (auto& [top, doc] : arrived) {
    auto status = status_from_document(doc);
    // A document that gives no status leaves the previous one in place.
    if (!status) continue;
    // Noted before the status is moved from, and before publish(), whose marks ask since_ for
    // their times.
    since_.note(top, *status);
    statuses_[top] = std::move(*status);
    for (auto& [uri, document] : documents_) {
      if (document.work_tree == top) publish(document, true);
    }
  }
}

bool Server::editor_alive() const {
  if (editor_pid_ <= 0) return true;
  // Signal 0 delivers nothing and only tests for the process. Other errors, such as EPERM for a
  // process of another user, still mean that it exists, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(editor_pid_), 0) == 0 || errno != ESRCH;
}

int Server::run() {
  lsp::Dispatcher dispatcher(
      methods(), [this](const Json& message) { send(message); }, log_line);
  lsp::MessageReader reader;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The timeout brings the loop round when nothing arrives, so that the editor's process is
    // still looked for.
    const int ready = ::poll(fds, 2, kEditorCheckMs);
    if (ready < 0 && errno != EINTR) return 1;
    if (!editor_alive()) {
      log_line("the editor has gone");
      return 1;
    }
    // Covers the timeout and an interrupted poll, after either of which `revents` holds nothing to
    // act on.
    if (ready <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) take_statuses();
    // Any event counts, not just POLLIN: a hang-up alone must reach the read below, which then
    // reports the end of input.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The editor closed its end: it has gone, or forgot to say exit.
      return dispatcher.exit_status() == 0 ? 0 : 1;
    }
    reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    // One read may hold several messages, or end within one; what is incomplete stays in the
    // reader for the next round.
    while (auto incoming = reader.next()) {
      if (incoming->kind == lsp::Incoming::Kind::kDropped) {
        log_line("dropped " + incoming->why);
        continue;
      }
      dispatcher.handle(incoming->body);
      // Leaves at once, without handling messages that came in behind the exit.
      if (dispatcher.exited()) return dispatcher.exit_status();
    }
    // send() only sets the flag, so the messages already read are handled before the loop ends.
    if (output_closed_) {
      log_line("the editor no longer reads");
      return 1;
    }
  }
}

}  // namespace

int run_lsp(const Options& options) {
  // A write to an editor that has gone fails with EPIPE rather than ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  Server server(options.config);
  const int status = server.run();
  // _exit() flushes no stdio buffers, so this is done by hand. It also runs no destructors, so
  // `server` is not torn down while its feeds are at work, and this function does not return to
  // its caller.
  std::fflush(stderr);
  // The feeds' threads may be waiting on git or the board; nothing of theirs needs finishing.
  ::_exit(status);
}

}  // namespace tarnwick::cli
