// Start-up of the local API and ApiInfo.
#include "app/api/local_api.h"

#include <array>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/api/lan.h"
#include "app/api/mcp.h"
#include "app/database/devices.h"
#include "app/runtime.h"
#include "app/state.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"

namespace nv::api {
namespace {

// Prepares and starts the loopback API. start_local_api loads or creates the token and the TLS
// identity, binds the listener, reads the saved settings and registers the shared ApiState; after
// that it begins to serve and, if LAN access was saved on, spawns the task that switches it on. A
// failure with the token, the identity or the bind is logged and ends the start-up before any
// state is registered. The OpenSSL helpers make a self-signed identity whose fingerprint is a hash
// over the certificate's DER bytes. api_info_of reads the same ApiState to describe both
// listeners.
constexpr int kCertValidDays = 3650;
// 1 MiB, the read limit for the token file as well as for the PEM files.
constexpr uint64_t kMaxPemBytes = 1 << 20;

// Reads a file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxPemBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string openssl_error(std::string_view step) {
  // Takes the oldest queued error, the one nearest the cause, and drops the rest. The queue
  // belongs to the thread, so leftovers would otherwise turn up as the reason for a later,
  // unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", step, buf.data());
}

// The free function is a template argument, so the deleter holds no data and the smart pointer
// stays as small as a raw one.
template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_free>>;

std::string bio_text(BIO* bio) {
  // Will point into the BIO's own buffer, which has no terminator and dies with the BIO; hence the
  // copy by length.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A new self-signed certificate and its PKCS#8 key, both PEM, and the certificate's DER.
struct GeneratedIdentity {
  std::string cert_pem, key_pem;
  // Kept so that the fingerprint can be hashed without decoding the PEM text again.
  std::vector<uint8_t> der;
};

Result<GeneratedIdentity> generate_identity() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_error("generate the key"));
  CertPtr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which the extension added below needs.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(openssl_error("make the certificate"));
  BnPtr serial(BN_new());
  // At most 127 random bits fit in 16 bytes with the top bit clear, so the serial is not negative
  // and needs no extra leading byte.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail(openssl_error("make the serial number"));
  }
  // Validity begins an hour in the past, so a peer whose clock runs slightly behind does not see a
  // certificate from the future.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kCertValidDays, 0, nullptr) == nullptr) {
    return fail(openssl_error("set the validity"));
  }
  // Borrowed from the certificate, so it is not freed here. The same name is set as issuer, as a
  // self-signed certificate requires.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("norvane"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openssl_error("set the names"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,DNS:norvane.local"));
  // X509_add_ext stores a copy, so `san` still owns and frees its own extension.
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return fail(openssl_error("add the names"));
  // Signing comes last because the signature covers the names, dates, key and extensions; a change
  // after it would make the certificate invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(openssl_error("sign the certificate"));

  GeneratedIdentity out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key's PEM text is unencrypted.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error("write the PEM text"));
  }
  out.cert_pem = bio_text(cert_bio.get());
  out.key_pem = bio_text(key_bio.get());
  // With a null target i2d_X509 just reports the length. The second call writes the bytes and
  // moves `p` past them, which is why a separate pointer is passed.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return fail(openssl_error("encode the certificate"));
  out.der.resize(static_cast<size_t>(der_len));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' ends up here too, so the decoder has to handle padding before it asks for a value.
  return -1;
}

// A view without a copy: the vector must outlive it.
std::string_view as_chars(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<std::string> load_or_create_api_token(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kTokenFile;
  if (auto text = read_utf8_file(path)) {
    std::string_view token = trim_unicode_whitespace(*text);
    // A blank file counts as no token, like a missing, unreadable or non-UTF-8 one; a new token
    // then replaces it. Trimming keeps a line end in the file out of the token.
    if (!token.empty()) return std::string(token);
  }
  std::string token = new_api_token();
  // Saved before it is returned, so a token that could not be stored is not handed out. Mode 0600
  // limits the file to its owner.
  if (auto written = write_file_atomic(path, token, 0600); !written) return tl::unexpected(written.error());
  return token;
}

// Empty text decodes to no bytes. Line breaks and blanks are refused like other foreign
// characters, so callers join and trim the text first.
Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 text whose length is not a multiple of 4");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // Padding only at the very end, and nothing but padding after it.
      if (pad > 0 || (v[k] = base64_value(c)) < 0) return failf("invalid base64 character at offset {}", i + static_cast<size_t>(k));
    }
    // "TQ==" gives 19 and 16, so the group is 0x4D0000 and yields the single byte 0x4D. "TR=="
    // gives 0x4D1000, whose low 16 bits are not zero, and is refused although its first byte is
    // the same.
    const uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Canonical: the bits past the data in a padded group are zero.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return fail("non-canonical base64 padding");
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

// Drops the lines that start with "-----", joins the others and hashes the decoded bytes, so line
// width and CRLF ends do not change the result. Expects one certificate, as the bodies of several
// would run together.
Result<std::string> certificate_fingerprint(std::string_view cert_pem) {
  std::string body;
  size_t start = 0;
  while (start <= cert_pem.size()) {
    size_t end = cert_pem.find('\n', start);
    std::string_view line = cert_pem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!(line.size() >= 5 && line.starts_with("-----"))) body.append(line);
    // The last line may lack a line end. After a final '\n' the loop runs once more on an empty
    // line and stops here.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto der = decode_base64_strict(trim_unicode_whitespace(body));
  if (!der) return tl::unexpected(der.error().context("the certificate is not valid base64"));
  return hash_token(as_chars(*der));
}

Result<app::TlsIdentity> load_or_create_tls_identity(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / kIdentityFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failf("create {}: {}", folder.string(), ec.message());
  auto cert = read_utf8_file(folder / kCertFile);
  auto key = read_utf8_file(folder / kKeyFile);
  // Half a pair is of no use, since key and certificate must match; unless both can be read, both
  // are made anew.
  if (cert && key) {
    auto fingerprint = certificate_fingerprint(*cert);
    // A certificate that reads but does not decode is an error and is not replaced, so the
    // fingerprint does not change unnoticed.
    if (!fingerprint) return tl::unexpected(fingerprint.error());
    return app::TlsIdentity{std::move(*cert), std::move(*key), std::move(*fingerprint)};
  }
  auto made = generate_identity();
  if (!made) return tl::unexpected(made.error().context("generate the certificate"));
  if (auto w = write_file_atomic(folder / kCertFile, made->cert_pem, 0644); !w) return tl::unexpected(w.error());
  if (auto w = write_file_atomic(folder / kKeyFile, made->key_pem, 0600); !w) return tl::unexpected(w.error());
  // Hashes the same DER bytes that certificate_fingerprint will decode from the saved file, so the
  // next start reports the same fingerprint.
  return app::TlsIdentity{std::move(made->cert_pem), std::move(made->key_pem), hash_token(as_chars(made->der))};
}

Result<app::ApiSettings> deserialize_settings(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return tl::unexpected(value.error());
  auto fields = JsonFields::of(*value, "ApiSettings");
  if (!fields) return tl::unexpected(fields.error());
  auto lan = fields->boolean("lan");
  if (!lan) return tl::unexpected(lan.error());
  return app::ApiSettings{*lan};
}

void start_local_api(const std::shared_ptr<app::AppHandle>& app, const std::filesystem::path& data_dir,
                     const LocalApiOptions& options) {
  auto token = load_or_create_api_token(data_dir);
  if (!token) return log::error(kApiTarget, "local api token: {}", error_text(token.error()));
  auto identity = load_or_create_tls_identity(data_dir);
  if (!identity) return log::error(kApiTarget, "local api identity: {}", error_text(identity.error()));

  // The API belongs to the application it serves (ApiState is one of its managed objects), so what it
  // keeps of the application does not own it.
  std::shared_ptr<app::AppHandle> served(std::shared_ptr<app::AppHandle>(), app.get());
  // `served` points at the application with an empty owner, so it keeps nothing alive and avoids a
  // cycle through ApiState. The router and the MCP service must therefore not use it once the
  // application is gone.
  auto router = build_api_router(served, *token, build_mcp_service(served));
  auto server = std::make_shared<ApiServer>(router);
  std::string error;
  if (!server->bind("127.0.0.1", options.loopback_port, &error)) {
    log::warn(kApiTarget, "port {} taken ({}); using an ephemeral one", options.loopback_port, error);
    if (!server->bind("127.0.0.1", 0, &error)) return log::error(kApiTarget, "local api bind: {}", error);
  }
  // Read back from the server, because after the second bind the system has chosen the port.
  const auto port = static_cast<uint16_t>(server->port());
  log::info(kApiTarget, "local api on 127.0.0.1:{}", port);

  // Missing, oversized or malformed settings leave the defaults in place and do not stop the
  // start-up.
  app::ApiSettings settings;
  if (auto text = read_regular_file(data_dir / kSettingsFile, kMaxDocumentBytes)) {
    if (auto parsed = deserialize_settings(*text)) settings = *parsed;
  }

  auto state = std::make_shared<app::ApiState>();
  state->token = *token;
  state->data_dir = data_dir;
  state->identity = std::move(*identity);
  state->router = router;
  state->settings = settings;
  state->port = port;
  state->lan_options = options.lan;
  state->loopback = server;
  // Registered once it is filled in, and before lan_start_task is spawned: that task looks
  // ApiState up and quietly gives up when there is none.
  app->managed().manage(state);

  if (auto app_state = app->managed().get<AppState>()) {
    if (auto pruned = db::prune_pending_devices(*app_state->db); !pruned) {
      log::warn(kApiTarget, "pending pairings: {}", error_text(pruned.error()));
    }
  }

  // A failing loopback listener is just logged; ApiState keeps its port.
  server->start([] { log::error(kApiTarget, "local api stopped: {}", "the listener failed"); });
  // Spawned rather than awaited, so start-up does not wait for the LAN listener.
  if (settings.lan) app::runtime_of(*app).spawn(lan_start_task(app));
}

Json api_info_of(app::ApiState& state) {
  const std::string base = fmt::format("http://127.0.0.1:{}", state.port);
  bool enabled;
  {
    // Held for the copy alone and released before lan_port takes lan_mutex, so the two locks are
    // not nested.
    std::lock_guard lock(state.settings_mutex);
    enabled = state.settings.lan;
  }
  // Read apart from `enabled`, so the two can differ: when a running LAN listener fails, the
  // setting stays true while the port becomes null.
  const auto port = lan_port(state);
  const auto host = lan_address();
  Json lan;
  lan["enabled"] = enabled;
  lan["port"] = port ? Json(*port) : Json(nullptr);
  lan["host"] = host ? Json(*host) : Json(nullptr);
  lan["fingerprint"] = state.identity.fingerprint;
  Json info;
  info["baseUrl"] = base;
  info["mcpUrl"] = base + "/mcp";
  // The result carries the API token in plain text, so treat it as a secret wherever it is passed
  // on or logged.
  info["token"] = state.token;
  info["lan"] = std::move(lan);
  return info;
}

}  // namespace nv::api
