// Pairing payload, QR code and its SVG, and the pairing command's body.
#include "app/api/pairing.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include "app/api/api_state.h"
#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/api/lan.h"
#include "app/database/devices.h"
#include "app/events.h"
#include "app/state.h"
#include "core/util.h"

namespace nv::api {
namespace {

// Builds what a new device scans to pair with this desktop. pair_device makes a token, puts it
// with the address and certificate fingerprint into pairing_payload, turns that text into modules
// with encode_qr and draws them with qr_svg. Only the token's hash is stored; the token itself
// leaves in the reply, inside both the payload and the image.
constexpr int kQuietModules = 4;
constexpr int kMinSvgPixels = 240;

}  // namespace

Result<QrSymbol> encode_qr(std::string_view text) {
  const std::string bytes(text);  // the encoder reads a NUL-terminated string
  // Version 0: the smallest that holds the text; the encoder splits it into the shortest segments.
  QRcode* code = QRcode_encodeString(bytes.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) {
    if (errno == ERANGE) return fail("the pairing text is too long for a QR code");
    return failf("the QR code could not be made: {}", std::strerror(errno));
  }
  QrSymbol symbol;
  symbol.width = code->width;
  symbol.dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // The library keeps several flags in each module's byte; only the lowest bit tells dark from
  // light.
  for (size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  // The library allocated the symbol, so it is released here once the modules are copied.
  QRcode_free(code);
  return symbol;
}

std::string qr_svg(const QrSymbol& symbol) {
  const int w = symbol.width + 2 * kQuietModules;
  // Rounds up to whole pixels per module so edges stay sharp. A 21-module symbol gives w = 29, u =
  // 268 / 29 = 9 and a side of 261 pixels.
  const int u = std::max(1, (kMinSvgPixels + w - 1) / w);
  const int s = w * u;
  std::string out = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      s);
  for (int row = 0; row < symbol.width; ++row) {
    for (int col = 0; col < symbol.width; ++col) {
      if (!symbol.dark[static_cast<size_t>(row) * static_cast<size_t>(symbol.width) + static_cast<size_t>(col)]) continue;
      const int x = (col + kQuietModules) * u;
      const int y = (row + kQuietModules) * u;
      // Draws a closed square by returning to its start. With u = 9 the top left module is "M36
      // 36h9v9H36V36".
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", x, y, u, u, x, y);
    }
  }
  out += "\"/></svg>";
  return out;
}

std::string pairing_payload(std::string_view fingerprint, const std::optional<std::string>& host,
                            std::string_view name, uint16_t port, std::string_view token) {
  Value payload = Value::object();  // keys come out sorted
  payload["fingerprint"] = fingerprint;
  // The key stays present as null when there is no address.
  payload["host"] = host ? Value(*host) : Value(nullptr);
  payload["name"] = name;
  payload["port"] = port;
  payload["protocolVersion"] = kSyncProtocolVersion;
  payload["service"] = kServiceType;
  payload["token"] = token;
  payload["v"] = 1;
  return payload.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Everything that can fail without the database comes first, so a switched-off LAN or a text too
// long for a QR code leaves no device row behind. app is held by value across the suspension,
// while runtime is a reference and must outlive the coroutine.
asio::awaitable<Result<Json>> pair_device(app::Runtime& runtime, std::shared_ptr<app::AppHandle> app) {
  auto api = app->managed().get<app::ApiState>();
  if (!api) co_return fail(app::kApiNotRunning);
  auto port = lan_port(*api);
  if (!port) co_return fail(kLanOffForPairing);
  const std::string token = new_api_token();
  const std::string payload = pairing_payload(api->identity.fingerprint, lan_address(), short_host_name(), *port, token);
  auto symbol = encode_qr(payload);
  if (!symbol) co_return tl::unexpected(symbol.error());
  std::string svg = qr_svg(*symbol);
  const std::string id = uuid_v4();

  auto state = app->managed().get<AppState>();
  if (!state) co_return fail("the library is not open");
  // The hash is taken before the work is handed over, so the blocking task never holds the plain
  // token.
  auto work = runtime.run_blocking([db = state->db, id, digest = hash_token(token)]() -> Status {
    return db::insert_device(*db, id, digest);
  });
  Status stored = co_await std::move(work);
  if (!stored) co_return tl::unexpected(stored.error());
  // Announced only after the row is stored, so a listener that reloads will find it.
  invalidate(app->events(), {Domain::ApiDevices});

  Json reply;
  reply["deviceId"] = id;
  reply["svg"] = std::move(svg);
  reply["payload"] = payload;
  co_return reply;
}

}  // namespace nv::api
