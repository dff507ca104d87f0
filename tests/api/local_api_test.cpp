// Start-up of the local API: the token and the TLS identity in the data directory, the strict
// certificate reading, the saved setting, the loopback port and ApiInfo.
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>

#include <httplib.h>

#include "app/api/auth.h"
#include "app/api/lan.h"
#include "app/api/local_api.h"
#include "tests/support/child_server.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::filesystem::path& p, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

// The fingerprint as OpenSSL computes it from the parsed certificate.
std::string openssl_fingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "unparsable";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = api::hash_token(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::vector<std::string> dns_names(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

bool is_token_form(const std::string& t) { return api::has_token_form(t); }

TEST(LocalApiToken, CreatedOwnerOnlyOnceAndReusedAsRead) {
  TempDir dir;
  const auto file = dir.path() / "api_token";
  auto first = api::load_or_create_api_token(dir.path());
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_TRUE(is_token_form(*first)) << *first;
  EXPECT_EQ(slurp(file), *first);  // no line end
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(api::load_or_create_api_token(dir.path()).value(), *first);

  // A token followed by a line end is read without it and the file is left alone; any form is used.
  put(file, "handmade-token\r\n", 0640);
  EXPECT_EQ(api::load_or_create_api_token(dir.path()).value(), "handmade-token");
  EXPECT_EQ(slurp(file), "handmade-token\r\n");
  EXPECT_EQ(mode_of(file), 0640u);

  // Blank, or not UTF-8: a new token replaces the file, owner-only even where the old file was not.
  for (std::string bad : {std::string(" \n\t "), std::string("\xff\xfe token")}) {
    put(file, bad, 0644);
    auto fresh = api::load_or_create_api_token(dir.path());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(is_token_form(*fresh));
    EXPECT_NE(*fresh, *first);
    EXPECT_EQ(slurp(file), *fresh);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  // Nothing of a half-written file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(LocalApiToken, AnUnwritableFolderIsAnError) {
  TempDir dir;
  put(dir.path() / "not-a-folder", "x");
  EXPECT_FALSE(api::load_or_create_api_token(dir.path() / "not-a-folder"));
}

TEST(LocalApiIdentity, GeneratedOnceForBothNamesKeyOwnerOnlyAndReused) {
  TempDir dir;
  auto made = api::load_or_create_tls_identity(dir.path());
  ASSERT_TRUE(made) << error_text(made.error());
  const auto cert = dir.path() / "api" / "cert.pem";
  const auto key = dir.path() / "api" / "key.pem";
  EXPECT_EQ(slurp(cert), made->cert_pem);
  EXPECT_EQ(slurp(key), made->key_pem);
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----")) << made->key_pem;
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(made->fingerprint, openssl_fingerprint(made->cert_pem));
  EXPECT_EQ(dns_names(made->cert_pem), (std::vector<std::string>{"localhost", "norvane.local"}));
  // The key belongs to the certificate: the LAN listener accepts the pair.
  EXPECT_TRUE(api::TlsServerConfig::build(made->cert_pem, made->key_pem));

  auto again = api::load_or_create_tls_identity(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(again->key_pem, made->key_pem);

  // Windows line ends give the same fingerprint.
  std::string crlf;
  for (char c : made->cert_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put(cert, crlf);
  EXPECT_EQ(api::load_or_create_tls_identity(dir.path()).value().fingerprint, made->fingerprint);

  // With the key gone both are made anew.
  std::filesystem::remove(key);
  auto renewed = api::load_or_create_tls_identity(dir.path());
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->fingerprint, made->fingerprint);
  EXPECT_EQ(renewed->fingerprint, openssl_fingerprint(slurp(cert)));
  EXPECT_EQ(mode_of(key), 0600u);
}

TEST(LocalApiIdentity, ACertificateBodyThatIsNotStrictBase64StopsAndKeepsTheFiles) {
  TempDir dir;
  auto made = api::load_or_create_tls_identity(dir.path());
  ASSERT_TRUE(made);
  const auto cert = dir.path() / "api" / "cert.pem";
  // OpenSSL's own decoder takes each of these; the certificate reader must not.
  const std::string body = made->cert_pem.substr(made->cert_pem.find('\n') + 1);
  for (const std::string& junk : std::vector<std::string>{"-----BEGIN CERTIFICATE-----\n!!junk!!\n-----END CERTIFICATE-----\n",
                                  "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 10) + "*" + body.substr(10)}) {
    put(cert, junk);
    auto read = api::load_or_create_tls_identity(dir.path());
    ASSERT_FALSE(read) << junk;
    EXPECT_EQ(slurp(cert), junk);
    EXPECT_EQ(slurp(dir.path() / "api" / "key.pem"), made->key_pem);
  }
}

TEST(LocalApiIdentity, StrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},           {"TWFu", "Man"},      {"TWE=", "Ma"},      {"TQ==", "M"},      {"TWFuTWE=", "ManMa"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWE", std::nullopt},      // no padding
      {"TQ=", std::nullopt},      // short padding
      {"TW=u", std::nullopt},     // padding inside a group
      {"TQ==TWFu", std::nullopt}, // data after padding
      {"TR==", std::nullopt},     // bits past the data
      {"TWF=", std::nullopt},
      {"T===", std::nullopt},
      {"TW Fu", std::nullopt},    // white space inside
      {"TWFu\n", std::nullopt},
      {"TW-_", std::nullopt},     // the URL alphabet
  };
  for (const auto& c : cases) {
    auto got = api::decode_base64_strict(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
  }
}

TEST(LocalApiSettings, OnlyOneBooleanLanKeyCounts) {
  struct Case {
    std::string text;
    std::optional<bool> lan;
  } cases[] = {
      {R"({"lan": true})", true},
      {"{\n  \"lan\": false\n}", false},
      {R"({"lan": true, "other": 1})", true},
      {"{}", std::nullopt},
      {R"({"lan": true, "lan": true})", std::nullopt},
      {R"({"lan": 1})", std::nullopt},
      {R"({"lan": true} x)", std::nullopt},
      {"[true]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = api::deserialize_settings(c.text);
    EXPECT_EQ(got ? std::optional<bool>(got->lan) : std::nullopt, c.lan) << c.text;
  }
  EXPECT_EQ(api::settings_text(true), "{\n  \"lan\": true\n}");
  EXPECT_EQ(api::settings_text(false), "{\n  \"lan\": false\n}");
}

class LocalApiStart : public ApiFixture {
 protected:
  api::LocalApiOptions quiet(uint16_t loopback_port) {
    api::LocalApiOptions o;
    o.loopback_port = loopback_port;
    o.lan = {"127.0.0.1", 0, false};
    return o;
  }
};

TEST_F(LocalApiStart, APortTakenByAnotherProgramFallsBackToAnEphemeralOne) {
  // Another process holds a loopback port; the API is asked to take that one first.
  ChildServer other({"/usr/bin/python3", "-c",
                     "import socket,sys,time\n"
                     "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                     "print('port', s.getsockname()[1], flush=True); time.sleep(60)"},
                    "port (\\d+)");
  ASSERT_GT(other.port(), 0);
  api::start_local_api(app, dir.path(), quiet(static_cast<uint16_t>(other.port())));
  auto api_state = app->managed().get<app::ApiState>();
  ASSERT_TRUE(api_state);
  EXPECT_NE(api_state->port, other.port());
  EXPECT_GT(api_state->port, 0);

  Json info = api::api_info_of(*api_state);
  const std::string base = "http://127.0.0.1:" + std::to_string(api_state->port);
  EXPECT_EQ(info["baseUrl"], base);
  EXPECT_EQ(info["mcpUrl"], base + "/mcp");
  EXPECT_EQ(info["token"], slurp(dir.path() / "api_token"));
  EXPECT_EQ(info["lan"]["enabled"], false);
  EXPECT_EQ(info["lan"]["port"], nullptr);
  EXPECT_EQ(info["lan"]["fingerprint"], api_state->identity.fingerprint);
  std::vector<std::string> keys, lan_keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  for (auto& [k, v] : info["lan"].items()) lan_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"baseUrl", "mcpUrl", "token", "lan"}));
  EXPECT_EQ(lan_keys, (std::vector<std::string>{"enabled", "port", "host", "fingerprint"}));

  // The router answers there, with the token from the file.
  httplib::Client client("127.0.0.1", api_state->port);
  auto health = client.Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto tools = client.Get("/v1/tools", {{"Authorization", "Bearer " + api_state->token}});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->status, 200);
}

TEST_F(LocalApiStart, ABrokenCertificateLeavesNoApiAndStalePairingsArePruned) {
  put(dir.path() / "api" / "cert.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  put(dir.path() / "api" / "key.pem", "key");
  api::start_local_api(app, dir.path(), quiet(0));
  EXPECT_FALSE(app->managed().get<app::ApiState>());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "api_token"));  // written before the identity failed

  // A good identity: the API starts and a pairing nobody used for ten minutes is gone.
  auto other_app = std::make_shared<app::HeadlessApp>(events);
  other_app->managed().manage(state);
  std::filesystem::remove_all(dir.path() / "api");
  ASSERT_TRUE(db::insert_device(*state->db, "old", api::hash_token(api::new_api_token())));
  ASSERT_TRUE(state->db->lock()->exec("UPDATE api_devices SET created_at = '2020-01-01T00:00:00+00:00'"));
  api::start_local_api(other_app, dir.path(), quiet(0));
  ASSERT_TRUE(other_app->managed().get<app::ApiState>());
  EXPECT_TRUE(db::list_devices(*state->db).value().empty());
}

}  // namespace
}  // namespace nv::testing
