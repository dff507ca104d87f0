// The JSON value type by name only, for headers that need no JSON code: the ones the audio thread
// includes stay light. Code that builds or reads values includes core/json_reader.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace nv {

using Json = nlohmann::ordered_json;

}  // namespace nv
