// Bodies of the analytics, window, log-folder and page-error commands.
#include "app/commands/other_commands.h"

#include <fmt/format.h>

#include "app/events.h"
#include "app/logging.h"
#include "app/telemetry/capture.h"
#include "app/telemetry/telemetry.h"
#include "core/log.h"

namespace nv::app {
namespace {

// Length of the UTF-8 sequence a lead byte starts; 1 for a stray continuation byte.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

std::shared_ptr<Window> calling_window(CommandContext& c) { return c.call.window; }

Result<std::shared_ptr<Window>> require_window(CommandContext& c) {
  auto w = calling_window(c);
  if (!w) return fail("the calling window is gone");
  return w;
}

}  // namespace

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n)
    pos += std::min(sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
  return std::string(text.substr(0, pos));
}

CommandResult telemetry_enabled(CommandContext&) { return Json(telemetry::telemetry_is_enabled()); }

CommandResult telemetry_set_enabled(CommandContext& c, bool on) {
  // The switch and telemetry.json change under the analytics state's lock; the announcement follows
  // after it is released, also when the context never started.
  if (auto context = telemetry::telemetry_context()) context->set_enabled(on);
  invalidate(c.app->events(), {Domain::Telemetry});
  return Json(nullptr);
}

CommandResult window_minimize(CommandContext& c) {
  auto w = require_window(c);
  if (!w) return tl::unexpected(w.error());
  (*w)->minimize();
  return Json(nullptr);
}

CommandResult window_toggle_maximize(CommandContext& c) {
  auto w = require_window(c);
  if (!w) return tl::unexpected(w.error());
  (*w)->toggle_maximize();
  return Json(nullptr);
}

CommandResult window_close(CommandContext& c) {
  auto w = require_window(c);
  if (!w) return tl::unexpected(w.error());
  (*w)->close();
  return Json(nullptr);
}

CommandResult window_is_maximized(CommandContext& c) {
  auto w = calling_window(c);
  return Json(w && w->is_maximized());
}

CommandResult open_logs(CommandContext& c) {
  auto folder = logging::log_folder();
  if (!folder) return fail("no log file");
  if (auto opened = c.app->open_path(*folder); !opened) return fail(error_text(opened.error()));
  return Json(folder->string());
}

CommandResult client_error(CommandContext&, std::string message) {
  // The line is escaped and capped, so a page cannot forge log lines.
  log::error(kCommandsTarget, "webview: {}", logging::page_text_for_log(message));
  telemetry::capture_event("app_error",
                           Json{{"kind", "webview"}, {"message", first_chars(message, kClientErrorEventChars)}});
  return Json(nullptr);
}

}  // namespace nv::app
