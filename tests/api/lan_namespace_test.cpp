// Local network access on a network of the test's own: two network namespaces joined by a veth pair.
// The application runs in one (this test program again, started inside it), a companion device in
// the other finds it by mDNS, pairs through the scanned QR code, syncs a song and its cover, and is
// refused once revoked. Nothing reaches the host's own network.
#include <unistd.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/api/auth.h"
#include "app/api/device_commands.h"
#include "app/api/discovery.h"
#include "app/api/lan.h"
#include "app/api/local_api.h"
#include "app/api/pairing.h"
#include "app/import/child_process.h"
#include "app/runtime.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
// Marks the inner run of this test program. Its value is the name of the companion's namespace,
// which the inner run needs to start the peer script there.
constexpr const char* kInnerEnv = "NORVANE_LAN_PEER_NS";
// Both addresses lie in one /24, so the two ends reach each other directly. The checks expect this
// one as the LAN host, in the pairing payload and in the mDNS answer.
constexpr const char* kAppAddress = "10.201.0.1";
constexpr const char* kPeerAddress = "10.201.0.2";

Result<ChildOutput> ip(const std::vector<std::string>& args) {
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(120);
  return run_child(kIp, args, limits);
}

// A result with a value only says that the child ran. The wait status must also be 0, which means
// a normal exit with code 0; a signal or another exit code gives a different value.
bool ran_ok(const Result<ChildOutput>& r) { return r && r->wait_status == 0; }

std::string output_of(const Result<ChildOutput>& r) {
  return r ? r->out + r->err + " (" + wait_status_text(r->wait_status) + ")" : error_text(r.error());
}

// Two namespaces, each with one end of a veth pair; each routes everything to the other, so the
// application finds a LAN address and multicast has a way out, and nothing leaves the pair.
struct TestNetwork {
  std::string app_ns, peer_ns, error;
  // Runs the steps in order and stops at the first failure, leaving its text in `error`. The
  // constructor still completes, so the destructor also cleans up a half-built network.
  TestNetwork() {
    const std::string id = std::to_string(::getpid());
    app_ns = "nvlan-app-" + id;
    peer_ns = "nvlan-peer-" + id;
    // Linux limits interface names to 15 characters, hence the short prefixes: process id 12345
    // gives "nva12345", and a seven-digit id still needs only 10.
    const std::string app_if = "nva" + id, peer_if = "nvp" + id;
    // The order matters: the namespaces must exist before the link puts its ends into them, and a
    // default route is accepted only once its gateway is reachable through an interface that has
    // an address and is up.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", app_ns},
        {"netns", "add", peer_ns},
        {"link", "add", app_if, "netns", app_ns, "type", "veth", "peer", "name", peer_if, "netns", peer_ns},
        {"-n", app_ns, "addr", "add", std::string(kAppAddress) + "/24", "dev", app_if},
        {"-n", peer_ns, "addr", "add", std::string(kPeerAddress) + "/24", "dev", peer_if},
        {"-n", app_ns, "link", "set", "lo", "up"},
        {"-n", peer_ns, "link", "set", "lo", "up"},
        {"-n", app_ns, "link", "set", app_if, "up"},
        {"-n", peer_ns, "link", "set", peer_if, "up"},
        {"-n", app_ns, "route", "add", "default", "via", kPeerAddress},
        {"-n", peer_ns, "route", "add", "default", "via", kAppAddress},
    };
    for (const auto& step : steps) {
      auto r = ip(step);
      if (!ran_ok(r)) {
        error = "ip " + fmt::format("{}", fmt::join(step, " ")) + ": " + output_of(r);
        return;
      }
    }
  }
  // Deleting a namespace also removes the veth end inside it, and with it the other end. The
  // results are ignored because a failed setup may have left either namespace uncreated.
  ~TestNetwork() {
    (void)ip({"netns", "del", app_ns});
    (void)ip({"netns", "del", peer_ns});
  }
};

Result<ChildOutput> run_peer(const std::string& peer_ns, const std::string& mode, const std::string& payload) {
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(60);
  const std::string script = std::string(NORVANE_SOURCE_DIR) + "/tests/api/lan_peer.py";
  return run_child(kIp, {"netns", "exec", peer_ns, "/usr/bin/python3", script, mode, payload}, limits);
}

// Draws the SVG to a PNG and decodes that, so the code is read from its pixels. The unnamed output
// stream closes at the end of its statement, before the converter opens the file. Trailing
// newlines of the scanner are dropped so that the caller can compare the text exactly.
std::string scan_qr(const std::filesystem::path& dir, const std::string& svg) {
  std::ofstream(dir / "code.svg", std::ios::binary) << svg;
  auto rendered = run_child("/usr/bin/rsvg-convert", {"-o", (dir / "code.png").string(), (dir / "code.svg").string()});
  EXPECT_TRUE(ran_ok(rendered)) << output_of(rendered);
  auto scanned = run_child("/usr/bin/zbarimg", {"--raw", "-q", (dir / "code.png").string()});
  EXPECT_TRUE(ran_ok(scanned)) << output_of(scanned);
  std::string text = scanned ? scanned->out : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The part that runs inside the application's namespace.
class LanInside : public ApiFixture {
 public:
  using ApiFixture::SetUp;
  using ApiFixture::TearDown;
  // The base class leaves this pure virtual; the empty body lets the test create the fixture as a
  // plain local object and call its steps itself.
  void TestBody() override {}
  // A failed ASSERT returns from this method only, so the caller still reaches TearDown.
  void run(const std::string& peer_ns) {
    auto runtime = std::make_shared<app::Runtime>(app::Runtime::Options{2, 4});
    app->managed().manage(runtime);
    SongNotes doc;
    doc.notes = {song_note(2000, 60), song_note(2500, 64).left()};
    const std::string song = add_song("Gymnopedie", doc, 3000);
    const auto cover = state->media_dir / (song + ".jpg");
    std::ofstream(cover, std::ios::binary) << "\xff\xd8\xff\xe0 cover bytes";
    ASSERT_TRUE(db::set_song_thumbnail(*state->db, song, cover.string()));

    // LAN access saved on: the start switches it on by itself, on the standard ports.
    std::ofstream(dir.path() / "api_settings.json") << "{\"lan\": true}";
    api::start_local_api(app, dir.path());
    auto api_state = app->managed().get<app::ApiState>();
    ASSERT_TRUE(api_state);
    EXPECT_EQ(api_state->port, app::kLoopbackPort);
    Json info;
    // Polls until the LAN port is a number, at most 500 times 20 ms, about 10 seconds. `info`
    // stays empty until then, so its "lan" key both ends the loop and tells the check below that
    // the listener started.
    for (int i = 0; i < 500 && !info.contains("lan") ; ++i) {
      Json now = api::api_info_of(*api_state);
      if (now["lan"]["port"].is_number()) info = now;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(info.contains("lan")) << "the LAN listener never started";
    EXPECT_EQ(info["lan"]["enabled"], true);
    EXPECT_EQ(info["lan"]["port"], app::kLanPort);
    EXPECT_EQ(info["lan"]["host"], kAppAddress);

    // The coroutine runs on the runtime's io context while this thread blocks in get(), so it
    // needs the runtime's own threads to make progress.
    auto paired = asio::co_spawn(runtime->io(), api::pair_device(*runtime, app), asio::use_future).get();
    ASSERT_TRUE(paired) << error_text(paired.error());
    const std::string payload = scan_qr(dir.path(), (*paired)["svg"]);
    ASSERT_EQ(payload, (*paired)["payload"]);
    EXPECT_EQ(Json::parse(payload)["host"], kAppAddress);

    auto peer = run_peer(peer_ns, "discover-and-sync", payload);
    ASSERT_TRUE(ran_ok(peer)) << output_of(peer);
    Json seen = Json::parse(peer->out);
    // Exactly one service may appear, since the peer's only link leads to this application.
    ASSERT_EQ(seen["services"].size(), 1u) << seen.dump();
    const Json& service = seen["services"].begin().value();
    EXPECT_EQ(seen["services"].begin().key(), api::short_host_name() + "._norvane._tcp.local.");
    EXPECT_EQ(service["port"], app::kLanPort);
    EXPECT_EQ(service["server"], api::mdns_host_name(api_state->identity.fingerprint));
    EXPECT_EQ(service["addresses"], Json::array({kAppAddress}));
    EXPECT_EQ(service["txt"].size(), 3u) << service["txt"].dump();
    EXPECT_EQ(service["txt"]["fp"], api_state->identity.fingerprint);
    EXPECT_EQ(service["txt"]["v"], "1");
    EXPECT_EQ(service["txt"]["name"], api::short_host_name());
    EXPECT_EQ(seen["alpn"], "http/1.1");
    EXPECT_EQ(seen["handshake"], 200);
    ASSERT_EQ(seen["manifest"]["songs"].size(), 1u) << seen.dump();
    EXPECT_EQ(seen["manifest"]["songs"][0]["id"], song);
    EXPECT_EQ(seen["song"]["status"], 200);
    EXPECT_EQ(seen["song"]["body"]["title"], "Gymnopedie");
    EXPECT_EQ(seen["cover"]["status"], 200);
    // The peer reports a digest of the cover it downloaded; it must match the hash of the same
    // bytes written to the media folder above.
    EXPECT_EQ(seen["cover"]["sha256"], api::hash_token("\xff\xd8\xff\xe0 cover bytes"));
    auto devices = db::list_devices(*state->db).value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Test phone");

    // Revoked: the same token is refused.
    ASSERT_TRUE(api::api_revoke_device(*state, devices[0].id));
    // Reuses the payload that gave 200 before. The script must still exit with 0, so the 401 is an
    // answer from the server and not a lost connection.
    auto refused = run_peer(peer_ns, "handshake", payload);
    ASSERT_TRUE(ran_ok(refused)) << output_of(refused);
    EXPECT_EQ(Json::parse(refused->out)["handshake"], 401);

    auto off = asio::co_spawn(runtime->io(), api::lan_set_enabled(*runtime, api_state, false), asio::use_future).get();
    EXPECT_TRUE(off);
    state->imports.wait_idle(std::chrono::seconds(30));
  }
};

// The body runs twice. The outer run builds the network and starts this program again in the
// application's namespace; the inner run finds the variable set, does the real checks and returns
// before it could build a network of its own.
TEST(LanNamespace, APairedDeviceFindsTheDesktopSyncsAndLosesAccessWhenRevoked) {
  if (const char* peer = std::getenv(kInnerEnv)) {
    LanInside inside;
    inside.SetUp();
    inside.run(peer);
    inside.TearDown();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root; the LAN test did not run";
  TestNetwork net;
  if (!net.error.empty()) GTEST_SKIP() << "cannot create network namespaces here, the LAN test did not run: " << net.error;
  // Resolved here because in the child the link would name whichever program is running there,
  // first ip and then env.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ChildLimits limits;
  // Leaves room for the inner waits: 10 seconds for the listener and two peer runs of up to 60
  // seconds make 130.
  limits.time_limit = std::chrono::seconds(180);
  auto inner = run_child(kIp, {"netns", "exec", net.app_ns, "/usr/bin/env", std::string(kInnerEnv) + "=" + net.peer_ns,
                               self, "--gtest_filter=LanNamespace.*"},
                         limits);
  ASSERT_TRUE(inner) << error_text(inner.error());
  // A failed check in the inner run makes it exit with a non-zero code, which fails this test and
  // prints the inner output.
  EXPECT_EQ(inner->wait_status, 0) << inner->out << inner->err;
}

}  // namespace
}  // namespace nv::testing
