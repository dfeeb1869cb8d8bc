#include "report-reader.h"

#include <nlohmann/json.hpp>

namespace tarnwick::board {
namespace {

constexpr const char* kNotAnObject = "The request body must be a JSON object";
constexpr const char* kFilesType = "files must be an array of strings";

// SAX events from nlohmann::json's parser. `level_` is the nesting depth: 1 inside the body's
// object, 2 inside one of its members' arrays or objects, and so on.
class ReportEvents {
 public:
  explicit ReportEvents(Report& report) : report_(report) {}

  const char* error() const { return error_; }

  bool null() { return scalar(true); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(std::int64_t) { return scalar(false); }
  bool number_unsigned(std::uint64_t) { return scalar(false); }
  bool number_float(double, const std::string&) { return scalar(false); }
  bool binary(nlohmann::json::binary_t&) { return scalar(false); }

  bool string(std::string& value) {
    if (level_ == 0) return reject(kNotAnObject);
    if (level_ == 1) {
      switch (member_) {
        case Member::repo:
          report_.repo = std::move(value);
          break;
        case Member::branch:
          report_.branch = std::move(value);
          break;
        case Member::files:
          return reject(kFilesType);
        case Member::user:
        case Member::other:
          break;
      }
      return true;
    }
    if (in_files()) report_.files.push_back(std::move(value));
    return true;
  }

  bool key(std::string& name) {
    if (level_ != 1) return true;
    if (name == "files") {
      member_ = Member::files;
    } else if (name == "repo") {
      member_ = Member::repo;
    } else if (name == "branch") {
      member_ = Member::branch;
    } else if (name == "user") {
      member_ = Member::user;
    } else {
      member_ = Member::other;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return reject(kNotAnObject);
  }

 private:
  enum class Member { other, files, repo, branch, user };

  bool in_files() const { return level_ == 2 && files_open_; }

  bool reject(const char* message) {
    if (!error_) error_ = message;
    return false;
  }

  // A string member may be null; anything else in its place, or in the file list, is wrong.
  bool wrong_member_type() {
    switch (member_) {
      case Member::files:
        return reject(kFilesType);
      case Member::repo:
        return reject("repo must be a string");
      case Member::branch:
        return reject("branch must be a string");
      case Member::user:
        return reject("user must be a string");
      case Member::other:
        return true;
    }
    return true;
  }

  bool scalar(bool is_null) {
    if (level_ == 0) return reject(kNotAnObject);
    if (level_ == 1) return is_null ? true : wrong_member_type();
    if (in_files()) return reject(kFilesType);
    return true;
  }

  bool open(bool array) {
    if (level_ == 0) {
      if (array) return reject(kNotAnObject);
    } else if (level_ == 1) {
      if (array && member_ == Member::files) {
        files_open_ = true;
      } else if (!wrong_member_type()) {
        return false;
      }
    } else if (in_files()) {
      return reject(kFilesType);
    }
    ++level_;
    return true;
  }

  bool close() {
    --level_;
    if (level_ == 1) files_open_ = false;
    return true;
  }

  Report& report_;
  const char* error_ = nullptr;
  int level_ = 0;
  Member member_ = Member::other;
  bool files_open_ = false;
};

}  // namespace

Outcome<Report> read_report(std::string_view body) {
  Report report;
  ReportEvents events(report);
  const bool parsed = nlohmann::json::sax_parse(body, &events);
  if (!parsed || events.error()) {
    return fail(Fault::bad_request, events.error() ? events.error() : kNotAnObject);
  }
  return report;
}

}  // namespace tarnwick::board
