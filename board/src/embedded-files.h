#pragma once

#include <span>
#include <string_view>

namespace tarnwick::board {

// A file compiled into the binary: its path relative to its source folder, and its bytes.
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

// board/web: the board page.
std::span<const EmbeddedFile> web_assets();

// board/migrations/sqlite, in file-name order.
std::span<const EmbeddedFile> sqlite_migrations();

// board/migrations/postgres, in file-name order.
std::span<const EmbeddedFile> postgres_migrations();

}  // namespace tarnwick::board
