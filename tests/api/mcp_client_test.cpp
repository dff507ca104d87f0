// The MCP endpoint with outside clients: the official TypeScript SDK client and the MCP Inspector's
// command-line mode, both run by Node against a loopback server the test starts.
#include <sys/wait.h>

#include <cstdio>

#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/api/mcp.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

// Runs a shell command; answers its exit status and what it printed (standard error included).
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class McpClientTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ASSERT_TRUE(std::filesystem::exists(folder + "/node_modules/@modelcontextprotocol/sdk"))
        << "run tools/setup.sh: it installs the MCP clients in " << folder;
    token = api::new_api_token();
    server = std::make_unique<api::ApiServer>(api::build_api_router(app, token, api::build_mcp_service(app)));
    ASSERT_TRUE(server->bind("127.0.0.1", 0));
    server->start();
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  }
  void TearDown() override {
    server.reset();
    ApiFixture::TearDown();
  }

  const std::string folder = std::string(NORVANE_SOURCE_DIR) + "/tests/mcp-client";
  std::string token, url;
  std::unique_ptr<api::ApiServer> server;
};

TEST_F(McpClientTest, SdkClientListsAndCallsTools) {
  const std::string id = add_song("Etude", SongNotes{{song_note(2000, 60), song_note(2500, 62)}, {}, 0});
  auto [status, out] = run("cd '" + folder + "' && node sdk_client.mjs '" + url + "' '" + token + "' '" + id + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

TEST_F(McpClientTest, InspectorCliListsTheTools) {
  auto [status, out] = run("cd '" + folder + "' && node node_modules/@modelcontextprotocol/inspector/cli/build/cli.js --cli '" +
                           url + "' --transport http --method tools/list --header 'Authorization: Bearer " + token + "'");
  EXPECT_EQ(status, 0) << out;
  size_t names = 0;
  for (size_t at = out.find("\"name\":"); at != std::string::npos; at = out.find("\"name\":", at + 1)) ++names;
  EXPECT_EQ(names, 18u) << out;
  EXPECT_NE(out.find("player_set_wait"), std::string::npos);
}

}  // namespace
}  // namespace nv::testing
