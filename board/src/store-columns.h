#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace tarnwick::board {

// How every store writes a member's role, a token's kind and a list of names into its columns,
// and reads them back.
const char* role_text(Role role);
Role role_of(std::string_view text);
const char* kind_text(TokenKind kind);
TokenKind kind_of(std::string_view text);

// A JSON array of the names, as a collision keeps them.
std::string names_json(const std::vector<std::string>& names);
// The strings of a JSON array (a report's files, a collision's names); other items are skipped.
std::vector<std::string> strings_from_json(std::string_view json);
// The sorted union of two sorted name lists: an episode's members once more were seen.
std::vector<std::string> merge_names(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

// The number a migration file's name starts with ("0002-collisions.sql": 2).
int migration_number(std::string_view file_name);

}  // namespace tarnwick::board
