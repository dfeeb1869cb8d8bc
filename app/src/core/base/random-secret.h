#pragma once

#include <string>

#include "result.h"

namespace tarnwick {

// A fresh secret for one launch: 256 bits from the kernel, as hex.
Result<std::string> random_secret();

}  // namespace tarnwick
