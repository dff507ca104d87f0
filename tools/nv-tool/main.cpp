// nv-tool: `nv-tool [--data-dir DIR] NAME ['JSON ARGS']` runs one tool of the local API against the
// library in the data directory and prints what the API would send as the result: the tool's text, or
// its JSON. A failed tool prints its error on standard error and exits with status 1.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/tools.h"
#include "app/headless_app.h"
#include "app/state.h"
#include "core/json_reader.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: nv-tool [--data-dir DIR] NAME ['JSON ARGS']\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nv::AppStateOptions options;
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "--data-dir") {
    options.data_dir = argv[i + 1];
    i += 2;
  }
  if (argc - i < 1 || argc - i > 2) return usage();
  const std::string name = argv[i];
  nv::Json args = nullptr;
  if (argc - i == 2) {
    auto parsed = nv::parse_json_strict(argv[i + 1]);
    if (!parsed) {
      std::fprintf(stderr, "nv-tool: arguments are not JSON: %s\n", nv::error_text(parsed.error()).c_str());
      return 2;
    }
    args = std::move(*parsed);
  }

  auto events = std::make_shared<nv::NullEventSink>();
  auto state = nv::AppState::create(events, options);
  if (!state) {
    std::fprintf(stderr, "nv-tool: %s\n", nv::error_text(state.error()).c_str());
    return 1;
  }
  nv::app::HeadlessApp app(events);
  app.managed().manage(*state);

  auto result = nv::api::call_tool(app, name, std::move(args));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  const std::string out = result->is_string() ? result->get<std::string>()
                                            : result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (out.empty() || out.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  // An import goes on in the background; the process stays until it has ended.
  (*state)->imports.wait_idle(std::chrono::hours(24));
  return 0;
}
