/*
 * Checks a report's JSON body and fills a Report from it in one pass, without building a JSON
 * tree. The parser calls ReportEvents token by token; a handler that returns false stops the
 * parse, and the first message recorded is the one answered. While the value of the "lines" member
 * is read, events pass on to LinesEvents, which counts its own depth and writes each entry back as
 * compact text. What needs the whole body, the required members and the paths that lines may name,
 * is checked by read_report() after the parse.
 */
#include "report-reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "json-keys.h"
#include "json-text.h"
#include "line-limits.h"
#include "text-rules.h"

namespace tarnwick::board {
namespace {

constexpr const char* kNotAnObject = "The request body must be a JSON object";
constexpr const char* kFilesType = "files must be an array of strings";
constexpr const char* kUnpushedType = "unpushed must be an array of strings";
constexpr const char* kReference = "reference must be a commit id (40 or 64 hex digits)";
constexpr const char* kRepeated = "The request body repeats a key";
constexpr const char* kLinesType = "lines must be an object of {\"base\", \"hunks\"} per path";
constexpr const char* kLinesEntry =
    "each entry of lines must be {\"base\": blob id, \"hunks\": [...]}";
constexpr const char* kLinesBase = "lines base must be a blob id (40 or 64 hex digits)";
constexpr const char* kLinesHunk = "each hunk in lines must be [start, count, \"fingerprint\"]";
constexpr const char* kLinesNumber =
    "lines hunk start and count must be whole numbers up to 4294967295";
constexpr const char* kLinesStart = "lines hunk start must be at least 1 when its count is not 0";
constexpr const char* kLinesFingerprint = "lines hunk fingerprints must be 16 hex digits";

// An empty text passes; both callers check the length as well.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A git object id: SHA-1 or SHA-256, in lower-case hex.
bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_lower_hex(text);
}

// Reads the "lines" member, one SAX event at a time: {path: {"base": id, "hunks": [[start,
// count, "fingerprint"], ...]}}. Each entry is written back as compact JSON as it is read.
// Depth 1 is inside the lines object, 2 inside an entry, 3 inside its hunks, 4 in one hunk.
class LinesEvents {
 public:
  explicit LinesEvents(std::vector<std::pair<std::string, std::string>>& out) : out_(out) {}

  const char* error() const { return error_; }

  bool key(std::string& name) {
    if (depth_ == 1) {
      if (name.size() > kMaxPathBytes) return reject(kLinesType);
      path_ = std::move(name);
      return true;
    }
    if (depth_ != 2) return reject(kLinesEntry);
    // A name given twice in one entry was already refused by ReportEvents::key().
    if (name == "base") {
      field_ = Field::base;
    } else if (name == "hunks") {
      field_ = Field::hunks;
    } else {
      return reject(kLinesEntry);
    }
    return true;
  }

  bool string(std::string& value) {
    if (depth_ == 2 && field_ == Field::base) {
      if (!is_object_id(value)) return reject(kLinesBase);
      base_ = std::move(value);
      return true;
    }
    // element_ is the place in [start, count, fingerprint]: a fourth value finds it at 3 and is
    // refused, whatever its type.
    if (depth_ == 4 && element_ == 2) {
      if (value.size() != kFingerprintDigits || !is_lower_hex(value))
        return reject(kLinesFingerprint);
      hunks_ += ",\"";
      // Hex digits only by now, so nothing needs escaping.
      hunks_ += value;
      hunks_ += '"';
      ++element_;
      return true;
    }
    return wrong_type();
  }

  bool number(std::uint64_t value) {
    if (depth_ != 4 || element_ > 1) return wrong_type();
    if (value > UINT32_MAX) return reject(kLinesNumber);
    if (element_ == 0) {
      start_ = value;
      hunks_ += '[';
    } else {
      // A start of 0 goes with a count of 0 alone: [0, 0, ...] passes, [0, 5, ...] does not.
      if (value > 0 && start_ == 0) return reject(kLinesStart);
      hunks_ += ',';
    }
    hunks_ += std::to_string(value);
    ++element_;
    return true;
  }
  // Takes fractions too, and whole numbers past 64 bits, which the parser hands over as floating
  // point. In the place of a start or count they get the message about numbers, elsewhere the one
  // for a wrong type.
  bool negative_number() {
    return depth_ == 4 && element_ <= 1 ? reject(kLinesNumber) : wrong_type();
  }
  bool other_scalar() { return wrong_type(); }

  bool open(bool array) {
    if (depth_ == 0 && !array) return enter();
    if (depth_ == 1 && !array) {
      // One reader serves all entries, so what the last entry left is cleared first.
      base_.clear();
      hunks_.clear();
      hunk_count_ = 0;
      has_hunks_ = false;
      field_ = Field::none;
      return enter();
    }
    if (depth_ == 2 && array && field_ == Field::hunks && !has_hunks_) {
      has_hunks_ = true;
      return enter();
    }
    if (depth_ == 3 && array) {
      // The limit is per file and is checked as each hunk opens, before its text is kept.
      if (++hunk_count_ > kMaxHunksPerFile) return reject(too_many_hunks());
      if (hunk_count_ > 1) hunks_ += ',';
      element_ = 0;
      return enter();
    }
    return wrong_type();
  }

  bool close() {
    if (depth_ == 4) {
      // [12, 3] ends with element_ at 2 and is refused.
      if (element_ != 3) return reject(kLinesHunk);
      hunks_ += ']';
    } else if (depth_ == 2) {
      // has_hunks_ tells an empty "hunks" array, which is allowed, from a missing one.
      if (base_.empty() || !has_hunks_) return reject(kLinesEntry);
      std::string entry = "{\"base\":\"" + base_ + "\",\"hunks\":[" + hunks_ + "]}";
      std::string key;
      append_json_string(key, path_);
      // The size of all entries as one compact object: bytes_ starts at 2 for the braces, and an
      // entry adds its key, a colon and, after the first, a comma. A 5-byte key with an 80-byte
      // entry makes 2 + 5 + 1 + 80 = 88; a second such pair adds 87.
      bytes_ += key.size() + 1 + entry.size() + (out_.empty() ? 0 : 1);
      if (bytes_ > kMaxLinesBytes) return reject(too_large());
      out_.emplace_back(std::move(path_), std::move(entry));
    }
    // At 0 the lines value is over, active() turns false and ReportEvents handles the next events
    // itself.
    --depth_;
    return true;
  }

  bool active() const { return depth_ > 0; }

 private:
  enum class Field { none, base, hunks };

  bool enter() {
    ++depth_;
    return true;
  }

  // Names the innermost thing whose shape is wrong, by depth: the lines value, an entry, its base,
  // or a hunk.
  bool wrong_type() {
    if (depth_ <= 1) return reject(depth_ == 0 ? kLinesType : kLinesEntry);
    if (depth_ == 2) return reject(field_ == Field::base ? kLinesBase : kLinesEntry);
    return reject(kLinesHunk);
  }

  bool reject(const char* message) {
    if (!error_) error_ = message;
    return false;
  }

  // error_ will point into message_, so the string must stay unchanged after this; it does, as the
  // refusal ends the parse.
  const char* too_many_hunks() {
    message_ = "lines may hold at most " + std::to_string(kMaxHunksPerFile) + " hunks per file";
    return message_.c_str();
  }
  const char* too_large() {
    message_ = "lines must be at most " + std::to_string(kMaxLinesBytes) + " bytes";
    return message_.c_str();
  }

  std::vector<std::pair<std::string, std::string>>& out_;
  const char* error_ = nullptr;
  std::string message_;
  int depth_ = 0;
  Field field_ = Field::none;
  std::string path_;
  std::string base_;
  std::string hunks_;
  std::size_t hunk_count_ = 0;
  bool has_hunks_ = false;
  int element_ = 0;
  std::uint64_t start_ = 0;
  std::size_t bytes_ = 2;
};

// SAX events from nlohmann::json's parser. `level_` is the nesting depth: 1 inside the body's
// object, 2 inside one of its members' arrays or objects, and so on.
class ReportEvents {
 public:
  // lines_ writes straight into report.lines, so `report` must outlive this object.
  explicit ReportEvents(Report& report) : report_(report), lines_(report.lines) {}

  const char* error() const { return error_; }

  bool null() { return in_lines() ? lines(lines_.other_scalar()) : scalar(); }
  bool boolean(bool) { return in_lines() ? lines(lines_.other_scalar()) : scalar(); }
  bool number_integer(std::int64_t value) {
    if (!in_lines()) return scalar();
    return lines(value < 0 ? lines_.negative_number()
                           : lines_.number(static_cast<std::uint64_t>(value)));
  }
  bool number_unsigned(std::uint64_t value) {
    return in_lines() ? lines(lines_.number(value)) : scalar();
  }
  bool number_float(double, const std::string&) {
    return in_lines() ? lines(lines_.negative_number()) : scalar();
  }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }

  bool string(std::string& value) {
    // Refused anywhere inside the body, in members that are otherwise ignored too.
    if (level_ > 0 && value.find('\0') != std::string::npos) return reject(holds_nul());
    if (in_lines()) return lines(lines_.string(value));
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
        case Member::reference:
          if (!is_object_id(value)) return reject(kReference);
          report_.reference = std::move(value);
          break;
        case Member::files:
        case Member::unpushed:
        case Member::lines:
          return wrong_member_type();
        // Only the type of "user" is checked; its value is not kept.
        case Member::user:
        case Member::other:
          break;
      }
      return true;
    }
    if (in_paths()) {
      if (value.size() > kMaxPathBytes) return reject(too_long(each_path().c_str(), kMaxPathBytes));
      paths_->push_back(std::move(value));
    }
    return true;
  }

  // A report names all of its four members; the app always sends them.
  const char* missing() const {
    // Bit i belongs to the Member with value i + 1. With files, repo and user seen, seen_ is
    // 0b1011, bit 2 is clear and the answer is "branch is required".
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
    // Before any routing, so that repeats are caught at each level, inside lines and ignored
    // members as well.
    if (!keys_.add(name)) return reject(kRepeated);
    if (name.find('\0') != std::string::npos) {
      // The member's own name is at fault here, and member_name_ still holds the one before it.
      if (level_ == 1 && !in_lines()) {
        return reject("A key of the request body must not hold a NUL character (U+0000)");
      }
      return reject(holds_nul());
    }
    if (in_lines()) return lines(lines_.key(name));
    // A key inside an ignored member must not change member_.
    if (level_ != 1) return true;
    member_name_ = name;
    if (name == "files") {
      member_ = Member::files;
    } else if (name == "repo") {
      member_ = Member::repo;
    } else if (name == "branch") {
      member_ = Member::branch;
    } else if (name == "user") {
      member_ = Member::user;
    } else if (name == "lines") {
      member_ = Member::lines;
      // Optional members return before the bit is set, as seen_ is for the required four.
      return true;
    } else if (name == "reference") {
      member_ = Member::reference;
      return true;
    } else if (name == "unpushed") {
      member_ = Member::unpushed;
      return true;
    } else {
      member_ = Member::other;
    }
    if (member_ != Member::other) seen_ |= 1U << (static_cast<int>(member_) - 1);
    return true;
  }

  bool start_object(std::size_t) {
    // Opened before the event is routed, since end_object() and end_array() close it for both
    // readers.
    if (!keys_.open_object()) return reject(kTooDeep);
    // level_ stays at 1 for the whole of the lines value; only the depth in LinesEvents moves.
    if (starts_lines() || in_lines()) return lines(lines_.open(false));
    return open(false);
  }
  bool start_array(std::size_t) {
    if (!keys_.open_array()) return reject(kTooDeep);
    if (starts_lines() || in_lines()) return lines(lines_.open(true));
    return open(true);
  }
  bool end_object() {
    keys_.close();
    if (in_lines()) return lines(lines_.close());
    return close();
  }
  bool end_array() {
    keys_.close();
    if (in_lines()) return lines(lines_.close());
    return close();
  }

  // Broken JSON, a cut-off body and text after the object's end get the same message as a body
  // that is no object.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return reject(kNotAnObject);
  }

 private:
  // The four required members first: their order gives their bits in seen_.
  enum class Member { other, files, repo, branch, user, lines, reference, unpushed };

  // Inside "files" or "unpushed": both are lists of paths, read by the same rules.
  bool in_paths() const { return level_ == 2 && paths_ != nullptr; }
  // "each path in files", "each path in unpushed".
  std::string each_path() const {
    return std::string("each path in ") + (member_ == Member::unpushed ? "unpushed" : "files");
  }
  // Inside the "lines" member's value; its own reader takes the events there.
  bool in_lines() const { return lines_.active(); }
  bool starts_lines() const { return level_ == 1 && member_ == Member::lines && !lines_.active(); }
  // Takes over the message of LinesEvents, so that error() of this class is the one place to ask.
  bool lines(bool ok) {
    if (!ok && lines_.error()) return reject(lines_.error());
    return ok || reject(kLinesType);
  }

  // No store can keep U+0000 in a text (PostgreSQL refuses it), so no store is handed one.
  const char* holds_nul() {
    // A member name is the sender's choice, so one over 64 bytes is left out of the message.
    const std::string field = in_paths()                  ? each_path()
                              : member_name_.size() <= 64 ? member_name_
                                                          : std::string("a member");
    too_long_ = field + " must not hold a NUL character (U+0000)";
    return too_long_.c_str();
  }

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
    // Unknown members may hold anything: Member::other is the one case that returns true.
    switch (member_) {
      case Member::files:
        return reject(kFilesType);
      case Member::repo:
        return reject("repo must be a string");
      case Member::branch:
        return reject("branch must be a string");
      case Member::user:
        return reject("user must be a string");
      case Member::lines:
        return reject(kLinesType);
      case Member::reference:
        return reject(kReference);
      case Member::unpushed:
        return reject(kUnpushedType);
      case Member::other:
        return true;
    }
    return true;
  }

  bool scalar() {
    if (level_ == 0) return reject(kNotAnObject);
    if (level_ == 1) return wrong_member_type();
    if (in_paths()) return wrong_member_type();
    // Deeper values outside the path lists belong to ignored members.
    return true;
  }

  bool open(bool array) {
    if (level_ == 0) {
      if (array) return reject(kNotAnObject);
    } else if (level_ == 1) {
      if (array && member_ == Member::files) {
        paths_ = &report_.files;
      } else if (array && member_ == Member::unpushed) {
        // Created as the array opens, so an empty "unpushed" list differs from none at all.
        paths_ = &report_.unpushed.emplace();
      } else if (!wrong_member_type()) {
        return false;
      }
    } else if (in_paths()) {
      // The lists hold plain strings; an array or object inside one is refused.
      return wrong_member_type();
    }
    ++level_;
    return true;
  }

  bool close() {
    --level_;
    // Without this, an array in a later ignored member would be read as a list of paths.
    if (level_ == 1) paths_ = nullptr;
    return true;
  }

  Report& report_;
  LinesEvents lines_;
  KeyTracker keys_;
  std::string too_long_;     // the text of a refusal that names a field
  std::string member_name_;  // the body's member being read
  unsigned seen_ = 0;
  const char* error_ = nullptr;
  int level_ = 0;
  Member member_ = Member::other;
  std::vector<std::string>* paths_ = nullptr;  // the list of paths being read, if any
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
  if (!report.lines.empty()) {
    // Views into report.files and report.unpushed, which must not change while the set is in use.
    std::unordered_set<std::string_view> paths(report.files.begin(), report.files.end());
    if (report.unpushed) paths.insert(report.unpushed->begin(), report.unpushed->end());
    for (const auto& [path, entry] : report.lines) {
      if (!paths.contains(path))
        return fail(Fault::bad_request, "lines names a path in neither files nor unpushed");
    }
    // In path order, so that the same lines give the same Report whatever order the sender wrote
    // them in; a path occurs once, as repeated keys are refused.
    std::sort(report.lines.begin(), report.lines.end());
  }
  return report;
}

}  // namespace tarnwick::board
