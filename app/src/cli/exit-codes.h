#pragma once

namespace tarnwick::cli {

// git's conventions: 0 done; 1 the condition asked about holds (status --exit-code: a file is
// shared; check: the commit is stopped); 2 a usage error; 128 the command could not be done.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 128;

}  // namespace tarnwick::cli
