#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

// The mode a replaced file gets: 0600, or the old file's (0600 when there was none).
enum class NewFileMode { kPrivate, kAsBefore };

// Writes `text` to `target` through a temporary file (`temp_name`, a mkstemp template ending in
// XXXXXX) in the same folder, flushed to disk and renamed over the old one, then flushes the
// folder: a crash leaves either the old or the new file, never a part. Returns 0, or the errno
// of the step that failed (the temporary file is then removed).
int replace_file(const std::filesystem::path& target, std::string_view text,
                 const std::string& temp_name, NewFileMode mode);

}  // namespace tarnwick
