#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// What an invite carries; the settings page writes and reads the same links.
struct Invite {
  std::string code;
  std::string repo;
  std::string invitee;
  std::string url;  // the board's address, when the link names one

  bool operator==(const Invite&) const = default;
};

// The page's link: <board>/?join=<base64 of {"url","c","r","n"}>. Characters beyond ASCII are
// written as JSON escapes, which the page's reader takes as they are.
std::string invite_link(const std::string& board, const std::string& code, const std::string& repo,
                        const std::string& invitee);

// Reads a pasted invite as the page does: a link with "?join=" or "&join=", its base64 payload
// alone, or the bare 8-character code. std::nullopt when it is none of these or has no code.
std::optional<Invite> parse_invite(std::string_view text);

// The "Board server" field's rule: https for any host, http only for this computer. Gives the
// address without a trailing "/" in `url`, or the page's sentence in `error`.
struct BoardAddress {
  std::string url;
  std::string error;
};
BoardAddress check_board_address(std::string_view text);

// Whether the address names this computer (127.0.0.0/8, ::1, localhost): an invite link to
// such a board only works here.
bool is_loopback_address(std::string_view url);

}  // namespace tarnwick
