#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "result.h"

// Every message between the tray program and the settings window's process (tarnwick-settings),
// sent one JSON object per line over their MessageChannel. The window's process answers the
// page's desktop commands itself (WindowCommandTable); only the program's commands, the
// window's showing and the processes' lifetime cross.
namespace tarnwick::window_protocol {

// window -> program: a page command the program answers. {"call":N,"name":S,"args":S}
struct Call {
  std::int64_t id = 0;
  std::string name;
  std::string args_json = "{}";
};

// program -> window: the answer to call `id`, as the result's JSON text (its keys keep their
// order) or the error text. {"reply":N,"result":S} or {"reply":N,"error":S}
struct Answer {
  std::int64_t id = 0;
  Result<CommandResult> result = CommandResult(nullptr);
};

// program -> window: show and raise the window; `count` numbers the presents this process got.
// {"present":K}
struct Present {
  std::int64_t count = 0;
};

// window -> program: hidden, the page released since present `count`; may the process end?
// {"idle":K}
struct Idle {
  std::int64_t count = 0;
};

// program -> window: yes, end now. {"exit":true}
struct Exit {};

// window -> program: the user quit from the window. {"quit":true}
struct Quit {};

using ToProgram = std::variant<Call, Idle, Quit>;
using ToWindow = std::variant<Answer, Present, Exit>;

nlohmann::json encode(const ToProgram& message);
nlohmann::json encode(const ToWindow& message);

// The message a received object holds; std::nullopt for one that is none of this direction's,
// or whose members have the wrong types.
std::optional<ToProgram> decode_to_program(const nlohmann::json& object);
std::optional<ToWindow> decode_to_window(const nlohmann::json& object);

}  // namespace tarnwick::window_protocol
