// What a command body sees of its call: the application handle, the call itself (arguments, calling
// window, reply channel) and the runtime its asynchronous work runs on.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/app_handle.h"
#include "app/commands/invoke.h"
#include "app/runtime.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace nv::app {

struct CommandContext {
  std::shared_ptr<AppHandle> app;
  CommandCall call;
  Runtime& runtime;
};

// A body's answer: the result's JSON, or the error whose text the page receives.
using CommandResult = Result<Json>;
using TaskResult = asio::awaitable<CommandResult>;

// A task that answers what is already known.
inline TaskResult answered(CommandResult result) { co_return result; }

}  // namespace nv::app
