#include "report-reader.h"

#include <nlohmann/json.hpp>

#include "json-keys.h"
#include "text-rules.h"

namespace tarnwick::board {
namespace {

constexpr const char* kNotAnObject = "The request body must be a JSON object";
constexpr const char* kFilesType = "files must be an array of strings";
constexpr const char* kRepeated = "The request body repeats a key";

// SAX events from nlohmann::json's parser. `level_` is the nesting depth: 1 inside the body's
// object, 2 inside one of its members' arrays or objects, and so on.
class ReportEvents {
 public:
  explicit ReportEvents(Report& report) : report_(report) {}

  const char* error() const { return error_; }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t) { return scalar(); }
  bool number_unsigned(std::uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }

  bool string(std::string& value) {
    if (level_ == 0) return reject(kNotAnObject);
    if (level_ == 1) {
      switch (member_) {
        case Member::repo:
          if (value.size() > kMaxRepoBytes) return reject(too_long("repo", kMaxRepoBytes));
          report_.repo = std::move(value);
          break;
        case Member::branch:
          if (value.size() > kMaxBranchBytes) return reject(too_long("branch", kMaxBranchBytes));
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
    if (in_files()) {
      if (value.size() > kMaxPathBytes)
        return reject(too_long("each path in files", kMaxPathBytes));
      report_.files.push_back(std::move(value));
    }
    return true;
  }

  // A report names all of its four members; the app always sends them.
  const char* missing() const {
    for (int i = 0; i < 4; ++i) {
      if (!(seen_ & (1U << i))) {
        static constexpr const char* kMessages[] = {"files is required", "repo is required",
                                                    "branch is required", "user is required"};
        return kMessages[i];
      }
    }
    return nullptr;
  }

  bool key(std::string& name) {
    if (!keys_.add(name)) return reject(kRepeated);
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
    if (member_ != Member::other) seen_ |= 1U << (static_cast<int>(member_) - 1);
    return true;
  }

  bool start_object(std::size_t) {
    keys_.open_object();
    return open(false);
  }
  bool start_array(std::size_t) {
    keys_.open_array();
    return open(true);
  }
  bool end_object() {
    keys_.close();
    return close();
  }
  bool end_array() {
    keys_.close();
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return reject(kNotAnObject);
  }

 private:
  enum class Member { other, files, repo, branch, user };

  bool in_files() const { return level_ == 2 && files_open_; }

  const char* too_long(const char* field, std::size_t max) {
    too_long_ = std::string(field) + " must be at most " + std::to_string(max) + " bytes";
    return too_long_.c_str();
  }

  bool reject(const char* message) {
    if (!error_) error_ = message;
    return false;
  }

  // Anything but a string in a string member's place, or in the file list, is wrong.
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

  bool scalar() {
    if (level_ == 0) return reject(kNotAnObject);
    if (level_ == 1) return wrong_member_type();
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
  KeyTracker keys_;
  std::string too_long_;
  unsigned seen_ = 0;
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
  if (const char* missing = events.missing()) return fail(Fault::bad_request, missing);
  return report;
}

}  // namespace tarnwick::board
