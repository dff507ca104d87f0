// The updater's commands: the state, an interactive check, and the install on request with its restart.
#include "app/commands/updater_commands.h"

#include "app/updater/updater.h"

namespace nv::app {

CommandResult updater_state(CommandContext&) { return updater::updater_state(*updater::process_updater()); }

CommandResult updater_check(CommandContext& c) { return updater::updater_check(c.app, updater::process_updater()); }

// The process restarts once the new version is in place, so a success is never answered in the
// application; a failure answers the reason, which the update state also shows.
CommandResult updater_install(CommandContext& c) {
  if (auto done = updater::install_update_now(*c.app, *updater::process_updater()); !done) {
    return tl::unexpected(done.error());
  }
  return Json(nullptr);
}

}  // namespace nv::app
