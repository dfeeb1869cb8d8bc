#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "board-app.h"
#include "options.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::board;
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "tarnwick-board: %s\nTry --help.\n", parsed.failure().message.c_str());
    return 2;
  }
  if (parsed.value().help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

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
