#pragma once

namespace tarnwick::cli {

// git's conventions: 0 done; 1 the condition asked about holds (status --exit-code: a file is
// shared; check: the commit is stopped); 2 a usage error; 3 status --exit-code: the state is
// unknown (the board did not answer, or the working copy cannot be read); 128 the command could
// not be done.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnknown = 3;
inline constexpr int kExitFatal = 128;

}  // namespace tarnwick::cli
