#pragma once

// Teammates' line ranges moved onto the user's version of a file when the two started from
// different versions of it.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "line-ranges.h"

namespace tarnwick {

// The parts of `git diff` from one blob to another, or std::nullopt when either is not in the
// repository's object store (or is not a text blob).
using BaseMapper = std::function<std::optional<std::vector<BaseChange>>(
    const std::string& from_blob, const std::string& to_blob)>;

// A mapper that asks git in `folder`, remembering answers (a missing blob for 5 minutes: a
// fetch may bring it). Ids that are not 40 or 64 hex digits count as missing.
BaseMapper git_base_mapper(std::string folder, std::stop_token stop = {});

// Their hunks moved onto my base along `base_diff` (the diff from their base to mine): a range
// that meets a changed part of the base widens to cover all of it. Fingerprints are kept.
std::vector<Hunk> map_hunks(const std::vector<Hunk>& theirs,
                            const std::vector<BaseChange>& base_diff);

}  // namespace tarnwick
