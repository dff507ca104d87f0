// The router on a loopback server the test starts: authentication, the route table's answers, the
// handshake, sync and the MCP endpoint's transport rules.
#include <httplib.h>

#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/api/mcp.h"
#include "app/api/sync.h"
#include "app/database/devices.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

class RouterTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token = api::new_api_token();
    device_token = api::new_api_token();
    ASSERT_TRUE(db::insert_device(*state->db, "dev-1", api::hash_token(device_token)));
    server = std::make_unique<api::ApiServer>(api::build_api_router(app, token, api::build_mcp_service(app)));
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  void TearDown() override {
    client.reset();
    server.reset();
    ApiFixture::TearDown();
  }
  httplib::Headers bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }

  std::string token, device_token;
  std::unique_ptr<api::ApiServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(RouterTest, AuthenticationOnEveryRoute) {
  auto health = client->Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"app":"norvane","version":"0.1.5"})");

  struct Case {
    std::string method, path;
    int none, bad, local, device;
  } cases[] = {
      {"GET", "/v1/tools", 401, 401, 200, 403},
      {"POST", "/v1/tools/list_songs", 401, 401, 200, 403},
      {"GET", "/v1/tools/list_songs", 401, 401, 405, 403},
      {"GET", "/v1/tools/", 401, 401, 404, 403},
      {"GET", "/v1/tools/x/y", 401, 401, 404, 403},
      {"POST", "/v1/handshake", 401, 401, 200, 200},
      {"GET", "/v1/sync/manifest", 401, 401, 200, 200},
      {"GET", "/v1/sync/songs/nope", 401, 401, 404, 404},
      {"GET", "/v1/sync/songs/nope/cover", 401, 401, 404, 404},
      {"GET", "/", 401, 401, 404, 403},
      {"GET", "/v1/healthz", 401, 401, 404, 403},
      {"GET", "/mcp", 401, 401, 400, 403},
  };
  for (const auto& c : cases) {
    auto send = [&](const httplib::Headers& h) {
      auto r = c.method == "GET" ? client->Get(c.path, h) : client->Post(c.path, h);
      return r ? r->status : -1;
    };
    EXPECT_EQ(send({}), c.none) << c.path;
    EXPECT_EQ(send(bearer("qnv_" + std::string(64, '0'))), c.bad) << c.path;
    EXPECT_EQ(send(bearer(token)), c.local) << c.path;
    EXPECT_EQ(send(bearer(device_token)), c.device) << c.path;
  }
  // The scheme is exact; spaces around the token are trimmed; bytes outside printable ASCII are refused.
  for (const auto& [value, status] : std::vector<std::pair<std::string, int>>{
           {"bearer " + token, 401}, {"Bearer\t" + token, 401}, {"Bearer    ", 401},
           {"Bearer   " + token + "  ", 200}, {"Bearer " + token + "\xc3\xa9", 401}}) {
    auto r = client->Get("/v1/tools", {{"Authorization", value}});
    EXPECT_EQ(r ? r->status : -1, status) << value;
  }
  auto head = client->Head("/v1/tools", bearer(token));
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto allow = client->Get("/v1/tools/list_songs", bearer(token));
  EXPECT_EQ(allow->get_header_value("Allow"), "POST");
  EXPECT_TRUE(allow->body.empty());
  // A device that called has been seen.
  auto devices = db::list_devices(*state->db);
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_TRUE((*devices)[0].last_seen_at);
}

TEST_F(RouterTest, ExpiredPendingPairingIsRefusedAtOnce) {
  const std::string stale = api::new_api_token();
  ASSERT_TRUE(db::insert_device(*state->db, "dev-2", api::hash_token(stale)));
  {
    auto locked = state->db->lock();
    ASSERT_TRUE(locked->exec("UPDATE api_devices SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = 'dev-2'"));
  }
  EXPECT_EQ(client->Get("/v1/sync/manifest", bearer(stale))->status, 401);
  EXPECT_EQ(client->Get("/v1/sync/manifest", bearer(device_token))->status, 200);
}

TEST_F(RouterTest, ToolRoutes) {
  auto tools = client->Get("/v1/tools", bearer(token));
  EXPECT_EQ(tools->body + "\n", read_test_file("api/tool_catalogue.json"));
  EXPECT_EQ(tools->get_header_value("Content-Type"), "application/json");

  const std::string id = add_song("Etude", SongNotes{{song_note(2000, 60)}, {}, 0});
  auto h = bearer(token);
  auto listed = client->Post("/v1/tools/list_songs", h);
  EXPECT_EQ(listed->status, 200);
  EXPECT_TRUE(listed->body.starts_with(R"({"result":[{"audioPath":null)"));
  struct Case {
    std::string path, content_type, body;
    int status;
    std::string starts;
  } cases[] = {
      {"/v1/tools/get_song", "application/json", R"({"id":")" + id + "\"}", 200, R"({"result":{"audioPath")"},
      {"/v1/tools/get_song", "application/json; charset=utf-8", "[\"" + id + "\"]", 200, R"({"result":)"},
      {"/v1/tools/get_song", "application/merge-patch+json", R"({"id":"x"})", 422, R"({"error":"no song with id x"})"},
      {"/v1/tools/get_song", "application/json", "{}", 400, R"({"error":"bad arguments: missing field `id`"})"},
      {"/v1/tools/get_song", "text/plain", R"({"id":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"/v1/tools/get_song", "application/json", "", 400, "Failed to parse the request body as JSON"},
      {"/v1/tools/get_song", "application/json", "{} x", 400, "Failed to parse the request body as JSON"},
      {"/v1/tools/nope", "application/json", "[1", 400, "Failed to parse the request body as JSON"},
      {"/v1/tools/nope", "application/json", "{}", 404, R"({"error":"no tool named nope"})"},
      {"/v1/tools/get%5Fsong", "application/json", R"({"id":"x"})", 422, R"({"error":"no song with id x"})"},
      {"/v1/tools/%FF", "application/json", "{}", 400, "Invalid URL"},
      {"/v1/tools/get_song", "application/json", std::string(2097153, ' '), 413, "Failed to buffer the request body"},
      {"/v1/tools/list_songs", "application/json", std::string(2097150, ' ') + "{}", 200, R"({"result":)"},
  };
  for (const auto& c : cases) {
    auto r = client->Post(c.path, h, c.body, c.content_type);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body.substr(0, 40);
    EXPECT_TRUE(r->body.starts_with(c.starts)) << c.path << ": " << r->body.substr(0, 200);
  }
}

TEST_F(RouterTest, HandshakeAndSync) {
  auto local = client->Post("/v1/handshake", bearer(token), R"({"deviceName":"Phone"})", "application/json");
  EXPECT_EQ(local->body, R"({"appVersion":"0.1.5","deviceId":null,"protocolVersion":1})");
  events->clear();
  auto named = client->Post("/v1/handshake", bearer(device_token), R"({"deviceName":"  Tablet  ","x":1})", "application/json");
  EXPECT_EQ(named->body, R"({"appVersion":"0.1.5","deviceId":"dev-1","protocolVersion":1})");
  EXPECT_EQ((*db::list_devices(*state->db))[0].name, "Tablet");
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].second, R"({"domains":["api-devices"]})");
  client->Post("/v1/handshake", bearer(device_token), R"(["Tablet"])", "application/json");
  EXPECT_EQ(events->events().size(), 1u);
  for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{
           {"[1]", 422}, {R"({"deviceName":5})", 422}, {"[]", 422}, {"5", 422}, {"", 400},
           {R"({"deviceName":"a","deviceName":"b"})", 422}}) {
    EXPECT_EQ(client->Post("/v1/handshake", bearer(device_token), body, "application/json")->status, status) << body;
  }
  EXPECT_EQ(client->Post("/v1/handshake", bearer(device_token), "x", "text/plain")->status, 415);

  EXPECT_EQ(client->Get("/v1/sync/manifest", bearer(device_token))->body, R"({"protocolVersion":1,"songs":[]})");
  SongNotes doc{{song_note(2000, 60).finger(0), song_note(2500, 64).finger(0)}, {}, 0};
  const std::string id = add_song("Etude", doc, 4000);
  const std::string importing = add_song("Later", std::nullopt);
  auto manifest = client->Get("/v1/sync/manifest", bearer(device_token));
  auto stored = *db::read_song_notes_row(*state->db, id);
  EXPECT_EQ(manifest->body, R"({"protocolVersion":1,"songs":[{"durationMs":4000,"hasCover":false,"hash":")" +
                                api::song_hash("Etude", *stored) + R"(","id":")" + id + R"(","title":"Etude"}]})");
  events->clear();
  auto song = client->Get("/v1/sync/songs/" + id, bearer(token));
  ASSERT_EQ(song->status, 200);
  // Fingers were suggested for the reply, stored, and announced.
  auto refingered = *db::read_song_notes_row(*state->db, id);
  EXPECT_NE(*refingered, *stored);
  EXPECT_EQ(song->body, R"({"id":")" + id + R"(","title":"Etude","durationMs":4000,"hash":")" +
                            api::song_hash("Etude", *refingered) + R"(","hasCover":false,)" + refingered->substr(1));
  int announced = 0;
  for (const auto& [name, payload] : events->events()) announced += name == "db:invalidated" && payload == R"({"domains":["song-notes"]})";
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(client->Get("/v1/sync/songs/" + importing, bearer(token))->body, R"({"error":"no ready song with that id"})");

  // Covers: only files inside the media folder; type by extension; a missing file is a 500.
  std::filesystem::create_directories(state->media_dir);
  std::ofstream(state->media_dir / (id + ".PNG")) << "png bytes";
  std::ofstream(dir.path() / "secret.jpg") << "secret";
  std::filesystem::create_symlink(dir.path() / "secret.jpg", state->media_dir / "link.jpg");
  struct Cover {
    std::string path;
    int status;
    std::string type, body;
  } covers[] = {
      {(state->media_dir / (id + ".PNG")).string(), 200, "image/png", "png bytes"},
      {(dir.path() / "secret.jpg").string(), 404, "application/json", R"({"error":"no cover for that song"})"},
      {(state->media_dir / "link.jpg").string(), 404, "application/json", R"({"error":"no cover for that song"})"},
      {(state->media_dir / "gone.webp").string(), 500, "application/json", R"({"error":")"},
  };
  for (const auto& c : covers) {
    ASSERT_TRUE(db::set_song_thumbnail(*state->db, importing, c.path));
    auto r = client->Get("/v1/sync/songs/" + importing + "/cover", bearer(device_token));
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
  }
}

TEST_F(RouterTest, McpTransport) {
  httplib::Headers h = bearer(token);
  h.emplace("Accept", "application/json, text/event-stream");
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  auto r = client->Post("/mcp", h, init, "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  const std::string session = r->get_header_value("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(r->body.find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  EXPECT_TRUE(r->body.starts_with("retry: 3000\n\ndata: "));

  httplib::Headers hs = h;
  hs.emplace("Mcp-Session-Id", session);
  auto list = client->Post("/mcp", hs, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "application/json");
  EXPECT_NE(list->body.find(R"("name":"player_set_wait")"), std::string::npos);
  auto unknown = client->Post("/mcp", hs, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
                              "application/json");
  EXPECT_NE(unknown->body.find(R"("error":{"code":-32602,"message":"no tool named nope"})"), std::string::npos);
  auto bad = client->Post("/mcp", hs, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_song"}})",
                          "application/json");
  EXPECT_NE(bad->body.find(R"("isError":true)"), std::string::npos);
  EXPECT_NE(bad->body.find("bad arguments: missing field `id`"), std::string::npos);
  EXPECT_EQ(client->Post("/mcp", hs, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json")->status, 202);

  struct Case {
    httplib::Headers headers;
    std::string method;
    int status;
  } cases[] = {
      {h, "POST-list", 400},  // no session
      {[&] { auto x = h; x.emplace("Mcp-Session-Id", "nope"); return x; }(), "POST-list", 404},
      {[&] { auto x = hs; x.emplace("Origin", "http://evil.example"); return x; }(), "POST-list", 403},
      {[&] { auto x = hs; x.emplace("Origin", "http://127.0.0.1:" + std::to_string(server->port())); return x; }(),
       "POST-list", 200},
      {bearer(token), "POST-list", 406},
      {hs, "PUT", 405},
  };
  for (const auto& c : cases) {
    auto res = c.method == "PUT" ? client->Put("/mcp", c.headers, "{}", "application/json")
                                 : client->Post("/mcp", c.headers, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})",
                                                "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  EXPECT_EQ(client->Delete("/mcp", hs)->status, 202);
  EXPECT_EQ(client->Post("/mcp", hs, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", "application/json")->status, 404);
}

}  // namespace
}  // namespace nv::testing
