// The updater's commands until the updater is built: they answer the "state not managed" text, which the
// interface treats as "not ready yet", and never claim a check or an install.
#include "app/commands/updater_commands.h"

#include "app/commands/args.h"

namespace nv::app {

CommandResult updater_state(CommandContext& c) { return fail(state_not_managed_text("updater", c.call.name)); }
CommandResult updater_check(CommandContext& c) { return fail(state_not_managed_text("updater", c.call.name)); }
CommandResult updater_install(CommandContext& c) { return fail(state_not_managed_text("updater", c.call.name)); }

}  // namespace nv::app
