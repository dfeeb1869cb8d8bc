#pragma once

#include <cstdio>
#include <string>

namespace tarnwick::cli {

// Whether text written to `stream` may carry colour: only on a terminal, never when NO_COLOR
// is set to anything or TERM is "dumb".
bool wants_colour(std::FILE* stream);

// Wraps texts in terminal colours, or leaves them as they are.
class Paint {
 public:
  explicit Paint(bool on) : on_(on) {}
  std::string bold(const std::string& text) const { return wrap("1", text); }
  std::string red(const std::string& text) const { return wrap("31", text); }
  std::string yellow(const std::string& text) const { return wrap("33", text); }
  std::string dim(const std::string& text) const { return wrap("2", text); }

 private:
  std::string wrap(const char* code, const std::string& text) const {
    if (!on_ || text.empty()) return text;
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
  }
  bool on_;
};

}  // namespace tarnwick::cli
