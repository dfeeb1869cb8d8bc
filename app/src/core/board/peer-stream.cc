/*
 * Keeps one long HTTP response open on a background thread and turns its events into on_change
 * calls. follow() stores the target under the mutex and raises a generation counter; run() copies
 * both, asks the board for its features, then calls hold() repeatedly with pauses between. Inside
 * hold(), libcurl hands data to on_bytes(), which parses it with SseReader, while on_progress()
 * ends the transfer on a stop, a newer generation or a long silence.
 */
#include "peer-stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>

#include "board-client.h"

namespace tarnwick {
namespace {

struct Transfer {
  PeerStream* self = nullptr;
  SseReader reader;
  std::function<bool()> keep_going;
  std::function<void()> on_open;
  std::function<void()> on_peers;
  bool opened = false;
  // The stream is dead after this long without a byte. libcurl's own low-speed rule measures
  // an average rate instead, which a few bytes of heartbeat every 15 s never reach.
  std::chrono::steady_clock::duration silence_limit{};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

size_t on_bytes(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_byte = std::chrono::steady_clock::now();
  // The first body bytes mark the opening: the response code is known by then, so on_open can
  // check it.
  if (!transfer->opened) {
    transfer->opened = true;
    transfer->on_open();
  }
  for (const std::string& event : transfer->reader.feed(std::string_view(data, size * count))) {
    if (event == "peers") transfer->on_peers();
  }
  return size * count;
}

// libcurl calls it at least once a second while the stream is idle.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const bool silent =
      std::chrono::steady_clock::now() - transfer->last_byte > transfer->silence_limit;
  // Non-zero makes libcurl abort, which is how a stop or a new target ends a blocked
  // curl_easy_perform().
  return transfer->keep_going() && !silent ? 0 : 1;
}

}  // namespace

// State lives in the members, so a chunk may end anywhere: "event: pe" and then "ers\ndata: 1\n\n"
// gives "peers".
std::vector<std::string> SseReader::feed(std::string_view bytes) {
  std::vector<std::string> events;
  for (char c : bytes) {
    if (c != '\n') {
      // Bytes past 4096 are dropped until the newline, which bounds memory; the field name at the
      // start is kept.
      if (line_.size() < 4096) line_.push_back(c);
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) {
      // A blank line ends an event. Without a data line nothing is reported, but the name is still
      // cleared for the next one.
      if (has_data_) events.push_back(event_.empty() ? "message" : event_);
      event_.clear();
      has_data_ = false;
    } else if (line_.starts_with("event:")) {
      std::string_view name = std::string_view(line_).substr(6);
      if (name.starts_with(' ')) name.remove_prefix(1);
      event_ = name;
    } else if (line_.starts_with("data")) {
      has_data_ = true;
    }
    line_.clear();
  }
  return events;
}

// The thread waits in run() until follow() names a base. Both callbacks run on it, so neither may
// destroy this object, whose destructor joins it.
PeerStream::PeerStream(std::function<void()> on_change, Log log, PeerStreamOptions options)
    : on_change_(std::move(on_change)),
      log_(std::move(log)),
      options_(options),
      thread_([this](std::stop_token stop) { run(stop); }) {}

PeerStream::~PeerStream() {
  thread_.request_stop();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeerStream::follow(const std::string& base, const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    if (target_ == Target{base, token}) return;
    target_ = {base, token};
    ++generation_;
  }
  changed_.notify_all();
}

bool PeerStream::pause(std::stop_token stop, std::chrono::milliseconds pause, unsigned generation) {
  std::unique_lock lock(mutex_);
  // A changed target also ends the wait early, with true; the caller then notices the newer
  // generation or copies the target afresh.
  changed_.wait_for(lock, stop, pause, [&] { return !current(generation); });
  return !stop.stop_requested();
}

void PeerStream::run(std::stop_token stop) {
  std::minstd_rand jitter(std::random_device{}());
  while (!stop.stop_requested()) {
    Target target;
    unsigned generation = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [&] { return !target_.base.empty(); });
      if (stop.stop_requested()) return;
      // Copied under one lock so that target and generation belong together.
      target = target_;
      generation = generation_;
    }
    BoardClientOptions client_options;
    client_options.connect_timeout = options_.connect_timeout;
    client_options.request_timeout = options_.connect_timeout;
    client_options.cancel = stop;
    BoardClient client(client_options);
    const auto features = client.features(target.base);
    offered_ = features && std::find(features->begin(), features->end(), "push") != features->end();
    if (!offered_) {
      // Without an answer, ask again soon; a board without the feature, rarely.
      if (!pause(stop, features ? options_.recheck_features : options_.longest_retry, generation))
        return;
      continue;
    }
    std::chrono::milliseconds retry = options_.first_retry;
    while (!stop.stop_requested() && current(generation)) {
      const auto began = std::chrono::steady_clock::now();
      const bool opened = hold(stop, target, generation);
      if (stop.stop_requested() || !current(generation)) break;
      // A stream that stayed up a while was no failure: start the pauses over.
      if (opened && std::chrono::steady_clock::now() - began > options_.longest_retry) {
        retry = options_.first_retry;
      }
      // Adds up to a quarter at random, so that clients cut off together spread out: 8 s becomes 8
      // to 10 s.
      const auto spread = std::uniform_int_distribution<long>(0, retry.count() / 4)(jitter);
      if (!pause(stop, retry + std::chrono::milliseconds(spread), generation)) return;
      // With the default options the pauses grow 1, 2, 4, 8, 16, 32 s before the random part; the
      // next doubling, 64 s, is capped at 60 s and leaves this loop.
      retry = std::min(retry * 2, options_.longest_retry);
      // After a few failures the board may have changed: ask for its features again.
      if (retry == options_.longest_retry) break;
    }
  }
}

bool PeerStream::hold(std::stop_token stop, const Target& target, unsigned generation) {
  const std::string url = target.base + "/events";
  // A line break in the token would end the header early and a NUL would cut it short at c_str().
  // The explicit length 3 keeps the NUL in the search set.
  if (!may_carry_token(url) ||
      target.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + target.token).c_str());
  headers = curl_slist_append(headers, "Accept: text/event-stream");
  Transfer transfer;
  transfer.self = this;
  transfer.silence_limit = options_.silence_limit;
  transfer.keep_going = [&] { return !stop.stop_requested() && current(generation); };
  transfer.on_open = [&] {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // With another status, such as a redirect, up_ stays false and on_peers ignores the body.
    if (status != 200) return;
    up_ = true;
    log_("event stream open at " + target.base);
    on_change_();
  };
  transfer.on_peers = [&] {
    if (up_) on_change_();
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Limits connecting only; a limit on the whole transfer would cut a healthy stream.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls the progress callback only when this is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  transfer.last_byte = std::chrono::steady_clock::now();
  curl_easy_perform(curl);
  const bool was_up = up_.exchange(false);
  // An end caused by a stop or a new target is not logged as a loss.
  if (was_up && transfer.keep_going()) {
    log_("event stream lost; peer queries every 20 s until it is back");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return was_up;
}

}  // namespace tarnwick
