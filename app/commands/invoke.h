// The command dispatcher the shell calls for every command a page sends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "core/json_reader.h"

namespace nv::app {

// The one answer of a command call: a JSON value, or an error text (sent to the page as a JSON string).
struct CommandAnswer {
  bool ok = true;
  Json value;  // the result when ok, else the error text as a JSON string
};

// A command call as the shell hands it over. `args` is the arguments object; none when the page sent
// a raw byte payload instead. `reply` accepts exactly one answer, from any thread.
struct CommandCall {
  std::string name;
  std::optional<Json> args;
  std::shared_ptr<Window> window;  // the calling window; may be null in tests
  std::function<void(CommandAnswer)> reply;
};

// Looks the name up in the command table (exact, case-sensitive). A known command is run or started
// and answered through call.reply (now or later): returns true. An unknown name is dropped unanswered:
// returns false, and the shell answers "Command {} not found".
bool invoke_handler(const std::shared_ptr<AppHandle>& app, CommandCall call);

// The names of the command table, in table order.
std::vector<std::string_view> command_names();

}  // namespace nv::app
