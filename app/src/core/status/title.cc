/*
 * Builds the title from two counts; without teammates it is clear, whatever the collisions.
 */
#include "title.h"

namespace tarnwick {

std::string compute_title(std::size_t collisions, std::size_t teammates) {
  if (teammates == 0) return kTitleClear;
  if (collisions > 0) return "\U0001F534 " + std::to_string(collisions);
  return "\U0001F7E1 " + std::to_string(teammates);
}

}  // namespace tarnwick
