#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup.h"
#include "board-app.h"
#include "board-version.h"
#include "db-password.h"
#include "listen-warning.h"
#include "migrate-db.h"
#include "options.h"
#include "postgres-conninfo.h"
#include "restore.h"
#include "store-open.h"

namespace {

// Every connection is a descriptor; idle keep-alive clients alone can pass the usual soft
// limit of 1024.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Large answers (a big board's lists) are allocated and freed all day. glibc raises its mmap
// threshold after the first such free and then keeps those blocks in the heap for good; a
// fixed threshold hands every large block back to the system when it is freed.
void return_large_blocks() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::board;
  if (argc > 1 && std::string_view(argv[1]) == "backup")
    return run_backup_command(argc - 1, argv + 1);
  if (argc > 1 && std::string_view(argv[1]) == "migrate-db") return run_migrate_db(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "restore") {
    return run_restore_command(argc - 1, argv + 1);
  }
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "tarnwick-board: %s\nTry --help.\n", parsed.failure().message.c_str());
    return 2;
  }
  if (parsed.value().help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (parsed.value().version) {
    std::printf("tarnwick-board %s\n", TARNWICK_VERSION);
    return 0;
  }
  if (auto warning = plain_http_warning(parsed.value().options)) {
    std::fprintf(stderr, "tarnwick-board: %s\n", warning->c_str());
  }
  if (std::string warning = db_warning(parsed.value().options.db_path, "--db-password-file");
      !warning.empty()) {
    std::fprintf(stderr, "tarnwick-board: warning: %s\n", warning.c_str());
  }
  if (pg::is_postgres(parsed.value().options.db_path)) {
    auto password = read_db_password(parsed.value().options.db_password_file,
                                     std::getenv("CREDENTIALS_DIRECTORY"));
    if (!password) {
      std::fprintf(stderr, "tarnwick-board: %s\n", password.failure().message.c_str());
      return 1;
    }
    parsed.value().options.db_password = std::move(password).value();
  }
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  return_large_blocks();

  SystemClock clock;
  auto app = BoardApp::create(parsed.value().options, clock);
  if (!app) {
    std::fprintf(stderr, "tarnwick-board: %s\n", app.failure().message.c_str());
    return 1;
  }
  app.value()->stop_on_signals();
  auto url = app.value()->start();
  if (!url) {
    std::fprintf(stderr, "tarnwick-board: %s\n", url.failure().message.c_str());
    return 1;
  }
  std::printf("listening on %s\n", url.value().c_str());
  std::fflush(stdout);
  return app.value()->wait();
}
