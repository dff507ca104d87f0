// The LAN listener: switching, the TLS set-up, and the small helpers the pairing and ApiInfo use.
#include "app/api/lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/pem.h>

#include "app/api/discovery.h"
#include "app/api/http.h"
#include "app/api/local_api.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"

namespace nv::api {
namespace {

// A routable internet address; connecting a UDP socket to it sends nothing.
constexpr const char* kRouteProbeAddress = "192.0.2.1";
constexpr uint16_t kRouteProbePort = 80;
constexpr const char* kAlpnHttp11 = "http/1.1";

Status save_settings(const app::ApiState& state, bool on) {
  return write_file_atomic(state.data_dir / kSettingsFile, settings_text(on), 0644);
}

void set_saved(app::ApiState& state, bool on) {
  std::lock_guard lock(state.settings_mutex);
  state.settings.lan = on;
}

// Stops a server without anyone waiting for it: open requests may finish.
void stop_later(app::Runtime& runtime, std::shared_ptr<ApiServer> server) {
  runtime.spawn_blocking([server = std::move(server)] { server->stop(); });
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  // Offered protocols are length-prefixed names; only HTTP/1.1 is spoken here.
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == std::strlen(kAlpnHttp11) && std::memcmp(in + i + 1, kAlpnHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// What happens when the LAN listener breaks while it is the running one: it leaves the slot, so no
// dead port is shown or paired against, and its advertising stops. The saved setting stays.
std::function<void()> on_serve_failure(app::Runtime& runtime, std::weak_ptr<app::ApiState> weak,
                                       const ApiServer* server) {
  return [&runtime, weak, server] {
    log::error(kLanTarget, "lan api stopped: {}", "the listener failed");
    auto state = weak.lock();
    if (!state) return;
    std::optional<app::LanServer> taken;
    {
      std::lock_guard lock(state->lan_mutex);
      if (state->lan && state->lan->server.get() == server) taken = std::exchange(state->lan, std::nullopt);
    }
    if (!taken) return;
    stop_advertising();
    // The server is released elsewhere: this runs on its own serving thread.
    runtime.spawn_blocking([server = std::move(taken->server)] {});
  };
}

Status switch_on(app::Runtime& runtime, const std::shared_ptr<app::ApiState>& state) {
  if (lan_port(*state)) {
    if (auto saved = save_settings(*state, true); !saved) return saved;
    set_saved(*state, true);
    return {};
  }
  auto tls = TlsServerConfig::build(state->identity.cert_pem, state->identity.key_pem);
  if (!tls) return tl::unexpected(tls.error());
  auto server = std::make_shared<ApiServer>(state->router, [tls = *tls](SSL_CTX& ctx) { return tls->apply(ctx); });
  if (!server->valid()) return fail("the TLS server could not be set up");
  const app::LanOptions& options = state->lan_options;
  std::string error;
  if (!server->bind(options.bind_host, options.port, &error)) {
    log::warn(kLanTarget, "lan port {} taken ({}); using an ephemeral one", options.port, error);
    if (!server->bind(options.bind_host, 0, &error)) return failf("bind {}:0: {}", options.bind_host, error);
  }
  const auto port = static_cast<uint16_t>(server->port());
  // Saved before anything is served: when the setting cannot be written, the bound listener is
  // dropped and nothing has changed.
  if (auto saved = save_settings(*state, true); !saved) return saved;

  {
    std::lock_guard lock(state->lan_mutex);
    state->lan = app::LanServer{server, port};
  }
  server->start(on_serve_failure(runtime, state, server.get()));
  if (options.advertise) {
    AdvertisedService service{short_host_name(), kServiceType, mdns_host_name(state->identity.fingerprint), port,
                              state->identity.fingerprint};
    if (auto advertised = advertise(service); !advertised) {
      log::warn(kLanTarget, "mdns: {}", error_text(advertised.error()));
    } else {
      log::info(kDiscoveryTarget, "mdns advertising {} on {}", kServiceType, port);
    }
  }
  log::info(kLanTarget, "lan api on {}:{}", options.bind_host, port);
  set_saved(*state, true);
  return {};
}

Status switch_off(app::Runtime& runtime, app::ApiState& state) {
  if (auto saved = save_settings(state, false); !saved) return saved;
  stop_advertising();
  std::optional<app::LanServer> taken;
  {
    std::lock_guard lock(state.lan_mutex);
    taken = std::exchange(state.lan, std::nullopt);
  }
  if (taken) stop_later(runtime, std::move(taken->server));
  set_saved(state, false);
  return {};
}

}  // namespace

std::string settings_text(bool on) { return fmt::format("{{\n  \"lan\": {}\n}}", on ? "true" : "false"); }

Result<std::shared_ptr<const TlsServerConfig>> TlsServerConfig::build(const std::string& cert_pem,
                                                                      const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  ERR_clear_error();
  std::shared_ptr<const TlsServerConfig> config(new TlsServerConfig(cert, key));
  if (cert == nullptr) return fail("the certificate file holds no certificate");
  if (key == nullptr) return fail("the key file holds no private key");
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    return fail("the private key does not belong to the certificate");
  }
  return config;
}

TlsServerConfig::~TlsServerConfig() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

bool TlsServerConfig::apply(SSL_CTX& ctx) const {
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(&ctx, select_http11, nullptr);
  return SSL_CTX_use_certificate(&ctx, cert_) == 1 && SSL_CTX_use_PrivateKey(&ctx, key_) == 1 &&
         SSL_CTX_check_private_key(&ctx) == 1;
}

namespace {

// The switch binds, builds the TLS context and writes the settings file: blocking work, done on the
// blocking pool. Whichever job gets there first runs the switches queued ahead of `queued`, in order.
asio::awaitable<Status> run_switch(app::Runtime& runtime, std::shared_ptr<app::ApiState> state,
                                   std::shared_ptr<app::LanSwitch> queued) {
  auto job = [&runtime, state, queued]() -> Status {
    app::LanSwitchQueue& queue = state->lan_switches;
    std::lock_guard running(queue.running);
    while (!queued->done) {
      std::shared_ptr<app::LanSwitch> next;
      {
        std::lock_guard lock(queue.mutex);
        next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
      }
      // Set first, so a switch that throws still answers its own call.
      next->done = fail("the switch did not finish");
      next->done = next->on ? switch_on(runtime, state) : switch_off(runtime, *state);
    }
    return *queued->done;
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

}  // namespace

// Not a coroutine: the switch takes its place in the queue when it is asked for, not when its task
// gets to run.
asio::awaitable<Status> lan_set_enabled(app::Runtime& runtime, std::shared_ptr<app::ApiState> state, bool on) {
  auto queued = std::make_shared<app::LanSwitch>();
  queued->on = on;
  {
    std::lock_guard lock(state->lan_switches.mutex);
    state->lan_switches.waiting.push_back(queued);
  }
  return run_switch(runtime, std::move(state), std::move(queued));
}

asio::awaitable<void> lan_start_task(std::shared_ptr<app::AppHandle> app) {
  auto state = app->managed().get<app::ApiState>();
  if (!state) co_return;
  auto work = lan_set_enabled(app::runtime_of(*app), state, true);
  Status started = co_await std::move(work);
  if (!started) log::error(kApiTarget, "lan api: {}", error_text(started.error()));
}

std::optional<uint16_t> lan_port(app::ApiState& state) {
  std::lock_guard lock(state.lan_mutex);
  if (!state.lan) return std::nullopt;
  return state.lan->port;
}

std::optional<std::string> lan_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRouteProbePort);
  ::inet_pton(AF_INET, kRouteProbeAddress, &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (rc != 0 && errno == EINTR);
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  ::close(fd);
  return out;
}

std::string short_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return kFallbackHostName;
  std::string_view host(name);
  host = host.substr(0, host.find('.'));
  if (!is_valid_utf8(host)) return kFallbackHostName;
  host = trim_unicode_whitespace(host);
  return host.empty() ? std::string(kFallbackHostName) : std::string(host);
}

}  // namespace nv::api
