// Reading and writing the window-state file.
#include "shell/window_state.h"

#include <fstream>
#include <sstream>

#include "core/json_reader.h"

namespace nv::shell {
namespace {

constexpr int kMaxExtent = 1 << 15;  // logical pixels; anything larger is not a real window

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    // Gives a value for an integral JSON number within the limit, so 800.5 or a quoted 800 gives
    // none. The range check runs on 64 bits, before the narrowing to int.
    auto num = [&](const char* key) -> std::optional<int> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
      auto v = it->get<int64_t>();
      if (v < -kMaxExtent || v > kMaxExtent) return std::nullopt;
      return static_cast<int>(v);
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    // A position may be negative, but both sizes must be above zero. One bad field drops that
    // window's entry and leaves the others.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0) continue;
    auto m = entry.find("maximized");
    // A missing or non-boolean flag reads as false and keeps the entry. The type is tested first
    // because get<bool> throws on another type.
    out[label] = {*x, *y, *w, *h, m != entry.end() && m->is_boolean() && m->get<bool>()};
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states) {
  Json out = Json::object();
  for (const auto& [label, g] : states)
    out[label] = Json{{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
  return dump_json(out);
}

WindowStates load_window_states(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return parse_window_states(s.str());
}

bool save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    // The inner scope closes the stream before the rename; a write that fails returns with the old
    // file untouched.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << serialize_window_states(states);
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace nv::shell
