#pragma once

// The calls of sharing a project and joining one, as the settings page makes them.

#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tarnwick {

// Asks `base`/healthz whether a tarnwick board answers there, within 8 s as the page does.
// Gives "" when one does, else the page's sentence saying what is wrong.
std::string check_board_answers(const std::string& base);

// POSTs a JSON body without a token, as the page's share and join views do. Gives the answer's
// JSON object, or the error the page shows after "Failed: " (the answer's "error" member, or
// "HTTP <status>", or why no answer came).
Result<nlohmann::json> board_post(const std::string& base, const std::string& path,
                                  const nlohmann::json& body);

}  // namespace tarnwick
