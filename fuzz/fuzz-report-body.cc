// The /report body reader, checked against the general JSON parser: what it accepts is a JSON
// object whose members it read exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json-text.h"
#include "report-reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick::board;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto report = read_report(body);
  if (!report) return 0;
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) std::abort();
  if (value["repo"] != report.value().repo || value["branch"] != report.value().branch ||
      value["files"] != report.value().files) {
    std::abort();
  }
  // The hand-written array must read back as the same list.
  if (nlohmann::json::parse(json_string_array(report.value().files)) != value["files"]) {
    std::abort();
  }
  // Each "lines" entry, written back compact, reads as the one sent.
  const auto& lines = report.value().lines;
  if (value.contains("lines") ? lines.size() != value["lines"].size() : !lines.empty())
    std::abort();
  for (const auto& [path, entry] : lines) {
    if (nlohmann::json::parse(entry) != value["lines"][path]) std::abort();
  }
  // "reference" and "unpushed" are kept as sent, and only when sent.
  const Report& read = report.value();
  if (value.contains("reference") ? value["reference"] != read.reference
                                  : !read.reference.empty()) {
    std::abort();
  }
  if (value.contains("unpushed") ? !read.unpushed || value["unpushed"] != *read.unpushed
                                 : read.unpushed.has_value()) {
    std::abort();
  }
  return 0;
}
