// Holds the app's event stream to a board for a while, then says how it went, as one JSON line:
// {"opened": times the stream opened, "lost": times it broke, "up": whether it is up at the end}.
// Usage: peer-stream-hold BASE TOKEN SECONDS SILENCE_LIMIT_SECONDS
// The proxy tests run it through the README's nginx and HAProxy settings.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer-stream.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: peer-stream-hold BASE TOKEN SECONDS SILENCE_LIMIT_SECONDS\n");
    return 2;
  }
  std::atomic<int> opened{0};
  std::atomic<int> lost{0};
  tarnwick::PeerStreamOptions options;
  options.silence_limit = std::chrono::seconds(std::atoi(argv[4]));
  tarnwick::PeerStream stream([] {},
                              [&](const std::string& line) {
                                if (line.starts_with("event stream open")) ++opened;
                                if (line.starts_with("event stream lost")) ++lost;
                                std::fprintf(stderr, "%s\n", line.c_str());
                              },
                              options);
  stream.follow(argv[1], argv[2]);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  std::printf("{\"opened\":%d,\"lost\":%d,\"up\":%s}\n", opened.load(), lost.load(),
              stream.up() ? "true" : "false");
  return 0;
}
