/*
 * Turns the command line into an Options and builds the help text, both from one static table of
 * flags. Each row joins a flag's name, placeholder and help with a function that shows its default
 * and one that checks and stores a value. parse_options starts from the defaults, finds the row
 * for each argument, lets its setter write into the result, and tests flags that depend on each
 * other once the whole line is read. The first bad argument ends parsing with a Failure, so
 * half-filled Options never reach the caller. help_text walks the same rows, so a new row appears
 * in both.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>

#include "postgres-conninfo.h"

namespace tarnwick::board {
namespace {

// One row of the table. The placeholder steers more than the help: an empty one makes
// parse_options take no value, and "SECONDS", "N" and "BYTES" pick the wording in expected(), so
// renaming one changes behaviour.
struct Flag {
  std::string_view name;
  std::string_view value;  // placeholder; empty for a switch
  std::string_view help;
  // help_text calls this with default-constructed Options and puts the answer in brackets after
  // the help.
  std::function<std::string(const Options&)> shown_default;
  // Answers false to refuse the value. It may have written to the Options by then; parse_options
  // drops the whole result on a refusal, so that does not matter.
  std::function<bool(Options&, std::string_view)> set;
  bool repeatable = false;  // else a second use is refused rather than silently winning
};

// Takes the text only as one whole number from min to max, and leaves out untouched otherwise.
// Both out and min deduce Number, so a caller's bound must have the field's exact type, such as 1U
// for an unsigned or std::uint64_t{1}.
template <typename Number>
bool parse_number(std::string_view text, Number& out, Number min,
                  Number max = std::numeric_limits<Number>::max()) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first character it cannot use, so comparing end is
  // what refuses "80x". Empty text, a leading space or a "+" is an error, as is a number too large
  // for the type.
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// The longest time a flag takes, ten years: longer ones would overflow the clocks' arithmetic
// (a huge --idle-timeout once wrapped round and closed connections at once).
constexpr std::int64_t kMostSeconds = 10LL * 365 * 24 * 3600;
// More threads than this is a typo, not a machine.
constexpr unsigned kMostThreads = 1024;

// A SECONDS value from `min` up to kMostSeconds, in milliseconds.
bool parse_seconds(std::string_view text, std::int64_t& ms, std::int64_t min) {
  // The limit is tested in seconds, before multiplying: at most 315,360,000 * 1000 =
  // 315,360,000,000, which fits easily in 64 bits.
  std::int64_t seconds = 0;
  if (!parse_number(text, seconds, min, kMostSeconds)) return false;
  ms = seconds * 1000;
  return true;
}

// The type of the field picks the overload: this one serves std::chrono fields, the one above
// plain integers of milliseconds. Both keep the same limits.
bool parse_seconds(std::string_view text, std::chrono::milliseconds& out, std::int64_t min) {
  std::int64_t ms = 0;
  if (!parse_seconds(text, ms, min)) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

// Drops a part of a second: 1500 ms reads "1". The flags take whole seconds only, so the text
// shown in the help can be typed back as a value.
std::string as_seconds(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
}

std::string as_seconds(std::int64_t ms) {
  return std::to_string(ms / 1000);
}

const std::vector<Flag>& flags() {
  // Built on the first call and kept until the process ends, so a row's address stays the same.
  // parse_options relies on that when it remembers rows by pointer.
  static const std::vector<Flag> table = {
      {"--listen", "HOST:PORT", "address to listen on (port 0: any free port)",
       [](const Options& o) { return o.host + ":" + o.port; },
       [](Options& o, std::string_view v) {
         // The last colon splits, because an IPv6 host holds colons itself: "[::1]:8787" gives
         // "[::1]" and "8787". Neither side may be empty, so ":8787" and "localhost:" are refused.
         const std::size_t colon = v.rfind(':');
         if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) return false;
         std::string_view host = v.substr(0, colon);
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
           // The brackets only set the address apart from the port; the host is stored as "::1".
           host = host.substr(1, host.size() - 2);
         }
         std::uint16_t port = 0;
         // The 16-bit type sets the upper bound: 65536 does not fit and is refused. Writing the
         // number back as text also evens out its form, so "0080" is stored as "80".
         if (!parse_number(v.substr(colon + 1), port, std::uint16_t{0})) return false;
         o.host = host;
         o.port = std::to_string(port);
         return true;
       }},
      {"--db", "PATH|URI",
       "SQLite database file (created when missing), or a postgresql:// URI or key=value string",
       [](const Options& o) { return o.db_path; },
       [](Options& o, std::string_view v) {
         o.db_path = v;
         return !v.empty();
       }},
      {"--db-password-file", "FILE",
       "PostgreSQL password, in a file only its owner may read; else the credential db-password",
       [](const Options&) { return std::string("none"); },
       [](Options& o, std::string_view v) {
         o.db_password_file = v;
         return !v.empty();
       }},
      {"--tls-cert", "FILE", "serve HTTPS with this PEM certificate chain (needs --tls-key)",
       [](const Options&) { return std::string("none"); },
       [](Options& o, std::string_view v) {
         // Stores just the path. Whether --tls-key came too is tested after the loop in
         // parse_options, so the two may come in either order.
         o.tls_cert = v;
         return !v.empty();
       }},
      {"--tls-key", "FILE", "PEM private key for --tls-cert",
       [](const Options&) { return std::string("none"); },
       [](Options& o, std::string_view v) {
         o.tls_key = v;
         return !v.empty();
       }},
      {"--allow-origin", "ORIGIN",
       "another origin whose pages may call the API (repeatable); tarnwick://localhost always may",
       [](const Options&) { return std::string("none"); },
       [](Options& o, std::string_view v) {
         if (v.empty() || v == "*") return false;
         o.allowed_origins.emplace_back(v);
         return true;
       },
       true},
      {"--trust-forwarded-for", "",
       "take the client address from the last X-Forwarded-For entry (only behind a reverse proxy)",
       [](const Options& o) { return std::string(o.trust_forwarded_for ? "on" : "off"); },
       [](Options& o, std::string_view) {
         o.trust_forwarded_for = true;
         return true;
       }},
      {"--forwarded-hops", "N",
       "with --trust-forwarded-for: trusted proxies in front of the board, each appending to "
       "X-Forwarded-For; the client is the entry N from the right (1 to 16)",
       [](const Options& o) { return std::to_string(o.forwarded_hops); },
       [](Options& o, std::string_view v) {
         // The upper limit is tested after parse_number has stored the number: 17 is written, then
         // refused, and the Options go with it.
         return parse_number(v, o.forwarded_hops, 1U) && o.forwarded_hops <= 16;
       }},
      {"--no-push", "",
       "offer no event streams (GET /events): apps then learn of changes every 20 s",
       [](const Options& o) { return std::string(o.push ? "push on" : "push off"); },
       [](Options& o, std::string_view) {
         o.push = false;
         return true;
       }},
      {"--threads", "N", "worker threads (0: one per core)",
       [](const Options& o) { return std::to_string(o.threads); },
       [](Options& o, std::string_view v) { return parse_number(v, o.threads, 0U, kMostThreads); }},
      {"--max-body", "BYTES", "largest request body; larger ones get 413",
       [](const Options& o) { return std::to_string(o.limits.max_body); },
       [](Options& o, std::string_view v) {
         // No maximum is passed, so the type's own largest value is the limit; 0 is refused.
         return parse_number(v, o.limits.max_body, std::uint64_t{1});
       }},
      {"--max-answer-memory", "BYTES",
       "bytes of answers written at once; past it large answers get 503 (one always goes)",
       [](const Options& o) { return std::to_string(o.limits.max_answer_bytes); },
       [](Options& o, std::string_view v) {
         return parse_number(v, o.limits.max_answer_bytes, std::uint64_t{1});
       }},
      {"--max-files", "N",
       "most paths kept of one report, and of its unpushed paths; the rest are dropped",
       [](const Options& o) { return std::to_string(o.policy.max_files); },
       [](Options& o, std::string_view v) {
         return parse_number(v, o.policy.max_files, std::size_t{0});
       }},
      {"--invite-ttl", "SECONDS", "how long an invite code can be redeemed",
       [](const Options& o) { return as_seconds(o.policy.invite_ttl_ms); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.policy.invite_ttl_ms, 1); }},
      {"--view-token-ttl", "SECONDS", "how long a read-only board token works",
       [](const Options& o) { return as_seconds(o.policy.view_token_ttl_ms); },
       [](Options& o, std::string_view v) {
         return parse_seconds(v, o.policy.view_token_ttl_ms, 1);
       }},
      {"--peer-window", "SECONDS", "a member counts as a peer this long after its last report",
       [](const Options& o) { return as_seconds(o.policy.peer_window_ms); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.policy.peer_window_ms, 1); }},
      {"--history-days", "DAYS", "how long collision history is kept (0: none is kept)",
       [](const Options& o) { return std::to_string(o.policy.history_ms / (24 * 3600 * 1000)); },
       [](Options& o, std::string_view v) {
         std::int64_t days = 0;
         if (!parse_number(v, days, std::int64_t{0})) return false;
         // Tested before multiplying: 36500 days are 3,153,600,000,000 ms, far inside 64 bits,
         // while an unbounded count could overflow the product.
         if (days > 36500) return false;
         o.policy.history_ms = days * 24 * 3600 * 1000;
         return true;
       }},
      {"--history-episodes", "N",
       "collision episodes kept per project; past it the least recently seen are dropped "
       "(a report adds at most 1000)",
       [](const Options& o) { return std::to_string(o.policy.history_episodes); },
       [](Options& o, std::string_view v) {
         // 0 is refused here; --history-days 0 is the way to keep no history.
         return parse_number(v, o.policy.history_episodes, 1U);
       }},
      {"--history-total", "N",
       "collision episodes kept over all projects together; past it the least recently seen "
       "are dropped",
       [](const Options& o) { return std::to_string(o.policy.history_total); },
       [](Options& o, std::string_view v) { return parse_number(v, o.policy.history_total, 1U); }},
      {"--join-failures-per-address", "N",
       "failed /join attempts per client address and minute before 429 (0: no limit)",
       [](const Options& o) { return std::to_string(o.policy.join_failures_per_address); },
       [](Options& o, std::string_view v) {
         // 0 must pass, since it means no limit. The same holds for the two rate flags that
         // follow.
         return parse_number(v, o.policy.join_failures_per_address, 0U);
       }},
      {"--join-failures-total", "N",
       "failed /join attempts from all clients per hour before 429 (0: no limit)",
       [](const Options& o) { return std::to_string(o.policy.join_failures_total); },
       [](Options& o, std::string_view v) {
         return parse_number(v, o.policy.join_failures_total, 0U);
       }},
      {"--projects-per-address", "N",
       "/projects calls per client address and minute before 429 (0: no limit)",
       [](const Options& o) { return std::to_string(o.policy.projects_per_address); },
       [](Options& o, std::string_view v) {
         return parse_number(v, o.policy.projects_per_address, 0U);
       }},
      {"--idle-timeout", "SECONDS", "close a connection that starts no request for this long",
       [](const Options& o) { return as_seconds(o.limits.idle_timeout); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.limits.idle_timeout, 1); }},
      {"--header-timeout", "SECONDS", "time allowed to send a request's header",
       [](const Options& o) { return as_seconds(o.limits.header_timeout); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.limits.header_timeout, 1); }},
      {"--body-timeout", "SECONDS", "time allowed to send a request's body or read an answer",
       [](const Options& o) { return as_seconds(o.limits.body_timeout); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.limits.body_timeout, 1); }},
      {"--event-heartbeat", "SECONDS",
       "write to an idle event stream this often, so that proxies keep it open",
       [](const Options& o) { return as_seconds(o.limits.heartbeat); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.limits.heartbeat, 1); }},
      {"--max-streams", "N",
       "event streams held at once; past it a new one gets 503 (0: half the descriptor limit, "
       "less a reserve for other requests)",
       [](const Options& o) { return std::to_string(o.limits.max_streams); },
       [](Options& o, std::string_view v) {
         // 0 passes and leaves the number to be worked out from the descriptor limit. The
         // per-project flag below has no such meaning for 0 and starts at 1.
         return parse_number(v, o.limits.max_streams, std::size_t{0});
       }},
      {"--max-project-streams", "N",
       "event streams held at once by one project's members; past it a new one gets 503",
       [](const Options& o) { return std::to_string(o.limits.max_project_streams); },
       [](Options& o, std::string_view v) {
         return parse_number(v, o.limits.max_project_streams, std::size_t{1});
       }},
      {"--shutdown-grace", "SECONDS",
       "on SIGINT or SIGTERM, how long requests in flight may take to finish",
       [](const Options& o) { return as_seconds(o.shutdown_grace); },
       [](Options& o, std::string_view v) { return parse_seconds(v, o.shutdown_grace, 0); }},
  };
  return table;
}

// What a flag's value should look like, for the message about a bad one.
std::string expected(const Flag& flag) {
  // The tests by name come before those by placeholder: --threads also has the placeholder "N" and
  // would otherwise get the general text, without its range.
  if (flag.name == "--listen") {
    return "expected HOST:PORT with a port from 0 to 65535, for example 127.0.0.1:8787 or "
           "[::1]:8787";
  }
  if (flag.name == "--allow-origin") {
    return "expected an origin such as https://board.example.com; \"*\" is not allowed";
  }
  if (flag.value == "SECONDS") {
    return "expected a whole number of seconds, at most " + std::to_string(kMostSeconds) +
           " (ten years)";
  }
  if (flag.name == "--threads") {
    return "expected a whole number from 0 to " + std::to_string(kMostThreads);
  }
  if (flag.name == "--history-days") return "expected a whole number from 0 to 36500";
  if (flag.value == "N" || flag.value == "BYTES") {
    return "expected a whole number";
  }
  // Reached by the path flags, whose setters refuse only empty text: "--tls-key=" is answered with
  // "expected FILE".
  return "expected " + std::string(flag.value);
}

}  // namespace

// --help and --version only set a mark and reading goes on, so a wrong argument beside them is
// still a failure. The caller decides what to do with the marks.
Outcome<Parsed> parse_options(int argc, const char* const* argv) {
  Parsed parsed;
  // Rows used so far, by address in the static table.
  std::vector<const Flag*> given;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg == "--version") {
      parsed.version = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool inline_value = false;
    // The first "=" splits, so a value may hold more of them: "--db=host=H dbname=D" gives "--db"
    // and "host=H dbname=D". An argument without leading dashes is left whole.
    if (const std::size_t eq = arg.find('=');
        arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& candidate : flags()) {
      // Names must match in full: "--thread" is unknown, not short for "--threads". A bare word
      // finds no row either and is refused below.
      if (candidate.name == name) flag = &candidate;
    }
    if (!flag) return fail(Fault::bad_request, "unknown argument: " + std::string(arg));
    // Compares rows, not text, so "--db a" followed by "--db=b" counts as a repeat.
    if (!flag->repeatable && std::find(given.begin(), given.end(), flag) != given.end()) {
      return fail(
          Fault::bad_request,
          std::string(name) + " is given twice; give it once (only --allow-origin may repeat)");
    }
    given.push_back(flag);
    if (flag->value.empty()) {
      // Asks whether an "=" was there, not whether text followed it, so "--no-push=" is refused
      // too.
      if (inline_value) return fail(Fault::bad_request, std::string(name) + " takes no value");
    } else if (!inline_value) {
      if (i + 1 >= argc) return fail(Fault::bad_request, std::string(name) + " needs a value");
      // The next argument is the value whatever it looks like: "--db --help" sets the path to
      // "--help" and shows no help. The increment keeps the loop from reading it again as a flag.
      value = argv[++i];
    }
    if (!flag->set(parsed.options, value)) {
      return fail(Fault::bad_request, "bad value for " + std::string(name) + ": " +
                                          std::string(value) + " (" + expected(*flag) + ")");
    }
  }
  const Options& o = parsed.options;
  // True when exactly one of the two is set; both or neither is fine. This and the tests below
  // wait for the end of the loop, so the order of flags does not matter.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return fail(Fault::bad_request, "--tls-cert and --tls-key go together");
  }
  // 1 is also the default, so "--forwarded-hops 1" on its own cannot be told from leaving it out
  // and passes.
  if (o.forwarded_hops != 1 && !o.trust_forwarded_for) {
    return fail(Fault::bad_request, "--forwarded-hops goes with --trust-forwarded-for");
  }
  // Looks at the final db_path: without --db that is the default file name, so a password file
  // alone is refused.
  if (!o.db_password_file.empty() && !pg::is_postgres(o.db_path)) {
    return fail(Fault::bad_request, "--db-password-file is for a PostgreSQL --db only");
  }
  return parsed;
}

std::string help_text() {
  // The same defaults parse_options starts from, so a changed default in Options shows here by
  // itself, except where a row's text is fixed, such as "none".
  const Options defaults;
  std::string text =
      "Usage: tarnwick-board [--listen HOST:PORT] [--db PATH|URI] [--tls-cert FILE --tls-key "
      "FILE]\n"
      "                      [--allow-origin ORIGIN]... [options]\n"
      "       tarnwick-board backup --db PATH --to FILE\n"
      "       tarnwick-board restore --from FILE --db PATH\n"
      "       tarnwick-board migrate-db --from PATH|URI --to PATH|URI\n"
      "\n"
      "The tarnwick board server: projects, members, invites, reports and the web board.\n"
      "Each option is given once, except --allow-origin.\n"
      "\n"
      "Options (default in brackets):\n";
  for (const Flag& flag : flags()) {
    std::string head = "  " + std::string(flag.name);
    if (!flag.value.empty()) head += " " + std::string(flag.value);
    // For --threads this gives "  --threads N", then on its own line "worker threads (0: one per
    // core) [0]". A switch has no placeholder after its name.
    text +=
        head + "\n      " + std::string(flag.help) + " [" + flag.shown_default(defaults) + "]\n";
  }
  // These two have no row, because parse_options handles them before it looks in the table, so
  // their help is written by hand.
  text += "  --help\n      show this text and exit\n";
  text += "  --version\n      show the version and exit\n";
  text +=
      "\n"
      "Commands (each has its own --help):\n"
      "  backup --db PATH --to FILE\n"
      "      copy a SQLite database to FILE while the board keeps running\n"
      "  restore --from FILE --db PATH\n"
      "      put a copy made by backup in place of a stopped board's SQLite database\n"
      "  migrate-db --from PATH|URI --to PATH|URI\n"
      "      copy a stopped board into an empty database, SQLite or PostgreSQL\n"
      "\n"
      "PostgreSQL: --db postgresql://[USER@][HOST][:PORT]/DBNAME[?PARAM=VALUE&...] is a libpq\n"
      "connection URI (a key=value string such as 'host=H dbname=D' works too); libpq also reads "
      "its environment variables (PGHOST, PGPORT, PGUSER,\n"
      "PGPASSWORD, PGPASSFILE, PGSERVICE, PGSSLMODE, PGSSLROOTCERT, ...) and ~/.pgpass. With no\n"
      "host, it connects over the Unix socket (peer authentication on Debian).\n"
      "\n"
      "HTTP: GET /healthz answers 200 while the process runs; GET /readyz answers 200 while the\n"
      "database answers too, else 503 with the reason.\n"
      "Signals: SIGINT or SIGTERM stop it gracefully; SIGHUP reloads the TLS certificate and "
      "key.\n";
  return text;
}

}  // namespace tarnwick::board
