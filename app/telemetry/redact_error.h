// Error texts fit for analytics: links, paths and the download tool's media identifiers removed.
#pragma once

#include <string>
#include <string_view>

namespace nv {

std::string redact_error(std::string_view text);

}  // namespace nv
