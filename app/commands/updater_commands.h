// The updater's commands: `updater_state`, `updater_check` and `updater_install` (which restarts the
// application and never answers). Their bodies belong to the updater.
#pragma once

#include "app/commands/context.h"

namespace nv::app {

CommandResult updater_state(CommandContext& c);
CommandResult updater_check(CommandContext& c);
CommandResult updater_install(CommandContext& c);

}  // namespace nv::app
