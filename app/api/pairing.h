// Device pairing: a fresh device token and its pending row, handed to the device as a QR code that
// carries everything it needs to find this desktop, trust its certificate and authenticate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/app_handle.h"
#include "app/runtime.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace nv::api {

inline constexpr const char* kLanOffForPairing = "Switch on local network access before pairing";

// A QR symbol: `width` modules per side, row by row from the top left, true for dark.
struct QrSymbol {
  int width = 0;
  std::vector<bool> dark;
};

// The text's bytes at error-correction level M in the smallest version that holds them.
Result<QrSymbol> encode_qr(std::string_view text);

// The symbol as one line of SVG: a quiet zone of 4 modules, at least 240 pixels wide, one square path
// segment per dark module in reading order.
std::string qr_svg(const QrSymbol& symbol);

// The pairing payload's text: compact JSON with sorted keys.
std::string pairing_payload(std::string_view fingerprint, const std::optional<std::string>& host,
                            std::string_view name, uint16_t port, std::string_view token);

// api_pair_device: {"deviceId","svg","payload"}, or the failure's text.
asio::awaitable<Result<Json>> pair_device(app::Runtime& runtime, std::shared_ptr<app::AppHandle> app);

}  // namespace nv::api
