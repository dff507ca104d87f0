// The local API's interface commands over a running API: ApiInfo, the LAN switch on the loopback
// interface, pairing with its QR code read back by a scanner, and the device list and revocation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include <httplib.h>

#include "app/api/api_state.h"
#include "app/api/auth.h"
#include "app/api/lan.h"
#include "app/api/local_api.h"
#include "app/api/pairing.h"
#include "app/database/devices.h"
#include "app/import/child_process.h"
#include "command_harness.h"

namespace nv::testing {
namespace {

// What a phone's camera reads: the SVG rendered to an image and scanned.
std::string scan_qr(const std::filesystem::path& dir, const std::string& svg) {
  // Failures are recorded with EXPECT because ASSERT returns without a value, which a function
  // returning a string cannot do. The code therefore goes on after a failure and must check each
  // result before using it.
  const auto svg_path = dir / "code.svg";
  const auto png_path = dir / "code.png";
  std::ofstream(svg_path, std::ios::binary) << svg;
  // The test needs rsvg-convert and zbarimg installed at these paths.
  auto rendered = run_child("/usr/bin/rsvg-convert", {"-o", png_path.string(), svg_path.string()});
  EXPECT_TRUE(rendered && rendered->wait_status == 0) << (rendered ? rendered->err : error_text(rendered.error()));
  // --raw leaves out the symbol type that zbarimg otherwise puts before the text, and -q leaves
  // out its summary.
  auto scanned = run_child("/usr/bin/zbarimg", {"--raw", "-q", png_path.string()});
  EXPECT_TRUE(scanned && scanned->wait_status == 0) << (scanned ? scanned->err : error_text(scanned.error()));
  std::string text = scanned ? scanned->out : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The keys come in the order the object iterates them, so tests that compare this list also fix
// the order of the fields.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class ApiCommands : public CommandTest {
 protected:
  void start_api() {
    api::LocalApiOptions o;
    // Port 0 lets the system choose a free port, so tests that run side by side do not collide.
    o.loopback_port = 0;
    o.lan = {"127.0.0.1", 0, false};  // nothing beyond this machine's loopback interface
    api::start_local_api(app, dir.path(), o);
    // The API puts its shared state among the app's managed objects, so it can be fetched only
    // after the start.
    api_state = app->managed().get<app::ApiState>();
    ASSERT_TRUE(api_state);
  }
  void TearDown() override {
    // The listener is switched off before the base class takes the app down. The answer is
    // ignored, because a failed test may have left the settings in a state that cannot be saved.
    // Tests that never started the API skip this.
    if (api_state) (void)call(app, "api_set_lan", Json{{"on", false}});
    CommandTest::TearDown();
  }
  std::shared_ptr<app::ApiState> api_state;
};

TEST_F(ApiCommands, WithoutTheApiOnlyTheDeviceCommandsWork) {
  // Without the API, asking for its state gives null and no error, unlike switching or pairing.
  EXPECT_EQ(call(app, "api_info").value, nullptr);
  EXPECT_EQ(error_of(call(app, "api_set_lan", Json{{"on", true}})), "The local API is not running");
  EXPECT_EQ(error_of(call(app, "api_pair_device")), "The local API is not running");
  // Pairing is refused here, so the device is inserted directly. The table takes the token's hash,
  // not the token.
  ASSERT_TRUE(db::insert_device(*state->db, "d1", api::hash_token(api::new_api_token())));
  EXPECT_EQ(call(app, "api_list_devices").value.size(), 1u);
  EXPECT_TRUE(call(app, "api_revoke_device", Json{{"id", "d1"}}).ok);
  EXPECT_EQ(call(app, "api_list_devices").value, Json::array());
}

TEST_F(ApiCommands, SwitchingLanAnswersInfoSavesTheSettingAndServesTls) {
  start_api();
  auto off = call(app, "api_info");
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(off.value["lan"]["enabled"], false);
  EXPECT_EQ(off.value["lan"]["port"], nullptr);
  EXPECT_EQ(error_of(call(app, "api_pair_device")), "Switch on local network access before pairing");
  // The refused pairing must not leave a pending device behind.
  EXPECT_TRUE(db::list_devices(*state->db).value().empty());

  // Clearing the recorded events first means that the check below sees only those of the switch.
  app->sink->clear();
  auto on = call(app, "api_set_lan", Json{{"on", true}});
  ASSERT_TRUE(on.ok) << error_of(on);
  EXPECT_EQ(on.value["lan"]["enabled"], true);
  ASSERT_TRUE(on.value["lan"]["port"].is_number());
  const int port = on.value["lan"]["port"].get<int>();
  // The lists are compared whole, so a second event or another domain would fail too.
  EXPECT_EQ(app->invalidations(), std::vector<std::string>{R"({"domains":["api"]})"});
  std::ifstream saved(dir.path() / "api_settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "{\n  \"lan\": true\n}");

  // Switching on again keeps the listener and its port.
  EXPECT_EQ(call(app, "api_set_lan", Json{{"on", true}}).value["lan"]["port"], port);

  // The TLS listener serves the same router.
  httplib::SSLClient tls("127.0.0.1", port);
  // The test client has no authority that vouches for the listener's certificate, so it would
  // otherwise refuse the connection.
  tls.enable_server_certificate_verification(false);
  auto health = tls.Get("/v1/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);

  auto off_again = call(app, "api_set_lan", Json{{"on", false}});
  ASSERT_TRUE(off_again.ok);
  EXPECT_EQ(off_again.value["lan"]["enabled"], false);
  EXPECT_EQ(off_again.value["lan"]["port"], nullptr);
  // It stops accepting.
  bool refused = false;
  // The listener may need a moment to close, so the port is tried up to 100 times with 20 ms
  // between tries. A request that gets no response converts to false, which counts as refused.
  for (int i = 0; i < 100 && !refused; ++i) {
    httplib::SSLClient again("127.0.0.1", port);
    again.enable_server_certificate_verification(false);
    again.set_connection_timeout(1);
    refused = !again.Get("/v1/health");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
}

TEST_F(ApiCommands, QuickSwitchesEndInTheLastOnesStateAndAFailedSaveChangesNothing) {
  start_api();
  // Many switches at once run one at a time and leave one listener or none; the next switch decides.
  for (int round = 0; round < 3; ++round) {
    std::vector<PendingCall> calls;
    // The six calls alternate and start with "on". Their order of completion is not checked, only
    // that each one answers.
    for (int i = 0; i < 6; ++i) calls.push_back(start_call(app, "api_set_lan", Json{{"on", i % 2 == 0}}));
    for (auto& c : calls) ASSERT_TRUE(c.replies->wait().has_value());
    // This call starts after all six have answered, so it alone decides the state: on in rounds 0
    // and 2, off in round 1.
    ASSERT_TRUE(call(app, "api_set_lan", Json{{"on", round % 2 == 0}}).ok);
    auto info = call(app, "api_info").value;
    EXPECT_EQ(info["lan"]["enabled"], round % 2 == 0) << round;
    EXPECT_EQ(info["lan"]["port"].is_number(), round % 2 == 0) << round;
  }
  ASSERT_TRUE(call(app, "api_set_lan", Json{{"on", true}}).ok);
  const Json before = call(app, "api_info").value;

  // A settings file that cannot be written: the switch fails and nothing moves.
  std::filesystem::remove(dir.path() / "api_settings.json");
  // A directory under the file's name can be neither opened for writing nor replaced by renaming a
  // file onto it. This holds for root too, which permission bits would not stop.
  std::filesystem::create_directory(dir.path() / "api_settings.json");
  std::ofstream(dir.path() / "api_settings.json" / "keep") << "x";
  app->sink->clear();
  auto failed = call(app, "api_set_lan", Json{{"on", false}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(app->invalidations().empty());
  // The whole answer is compared, port included, so closing the listener and opening another one
  // would be noticed.
  EXPECT_EQ(call(app, "api_info").value, before);
  httplib::SSLClient tls("127.0.0.1", before["lan"]["port"].get<int>());
  tls.enable_server_certificate_verification(false);
  // The reported state could be right while the listener is gone, so a real request is made as
  // well.
  EXPECT_TRUE(tls.Get("/v1/health"));

  // The directory is not empty, so remove() would fail on it.
  std::filesystem::remove_all(dir.path() / "api_settings.json");
  ASSERT_TRUE(call(app, "api_set_lan", Json{{"on", false}}).ok);
  // Switching on with a save that fails leaves it off.
  std::filesystem::remove(dir.path() / "api_settings.json");
  std::filesystem::create_directory(dir.path() / "api_settings.json");
  std::ofstream(dir.path() / "api_settings.json" / "keep") << "x";
  EXPECT_FALSE(call(app, "api_set_lan", Json{{"on", true}}).ok);
  // A listener opened before the failed save must not stay behind, so both the port and the
  // setting are checked.
  EXPECT_EQ(call(app, "api_info").value["lan"]["port"], nullptr);
  EXPECT_EQ(call(app, "api_info").value["lan"]["enabled"], false);
  std::filesystem::remove_all(dir.path() / "api_settings.json");
}

TEST_F(ApiCommands, BackToBackSwitchesEndInTheStateOfTheLastOneMade) {
  start_api();
  // Switches fired as fast as the dispatcher takes them, alternating, each batch ending on "on" or
  // "off"; nothing waits between them, so their tasks start on the workers in any order.
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    // Odd rounds end on "on". The last round is 149, so the listener is left running for the
    // request after the loop.
    const bool last = round % 2 == 1;
    const int count = 2 + round % 3;
    std::vector<PendingCall> calls;
    for (int i = 0; i < count; ++i) {
      // Counting back from the end makes the last call equal to `last` whatever the count. With
      // three calls and last = true, they are on, off, on.
      const bool on = (count - 1 - i) % 2 == 0 ? last : !last;
      calls.push_back(start_call(app, "api_set_lan", Json{{"on", on}}));
    }
    for (auto& c : calls) ASSERT_TRUE(c.replies->wait().has_value()) << round;
    // The last call was already waited for above, and waiting again returns its reply. All the
    // others have answered by now too, so no earlier switch can still change the state.
    const auto answer = calls.back().replies->wait();
    ASSERT_TRUE(answer->ok) << error_of(*answer);
    EXPECT_EQ(answer->value["lan"]["enabled"], last) << round;
    const Json info = call(app, "api_info").value;
    EXPECT_EQ(info["lan"]["enabled"], last) << round;
    EXPECT_EQ(info["lan"]["port"].is_number(), last) << round;
    // The state is checked in four places: the call's own answer, api_info, the listener's port
    // and, below, the saved file. A switch that ran out of order could leave them disagreeing.
    EXPECT_EQ(api::lan_port(*api_state).has_value(), last) << round;
    std::ifstream saved(dir.path() / "api_settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), api::settings_text(last)) << round;
    // One failure is enough to show the problem; the remaining rounds would only repeat it.
    if (HasFailure()) break;
  }
  // The last batch left it on: the listener in the slot serves.
  const Json info = call(app, "api_info").value;
  ASSERT_TRUE(info["lan"]["port"].is_number());
  httplib::SSLClient tls("127.0.0.1", info["lan"]["port"].get<int>());
  tls.enable_server_certificate_verification(false);
  EXPECT_TRUE(tls.Get("/v1/health"));
}

// The listening socket of this process bound to `port`, found the way a failing system would hit it.
int listening_socket(int port) {
  // On Linux this directory has one entry for each open descriptor of the process, named by its
  // number. The descriptor used for the listing itself is among them; it is no socket, so
  // getsockname fails and it is passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t olen = sizeof listening;
    // Connections accepted by the listener have the same local port, so the port is not enough.
    // SO_ACCEPTCONN is set only on the socket that listens.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen) == 0 &&
        listening != 0) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ApiCommands, ABrokenLanListenerLeavesNoDeadPort) {
  start_api();
  const int port = call(app, "api_set_lan", Json{{"on", true}}).value["lan"]["port"].get<int>();
  const int fd = listening_socket(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accepting fails from now on
  Json info;
  // The listener's thread notices the failure in its own time, so the state is polled for up to
  // 200 * 20 ms, about 4 s.
  for (int i = 0; i < 200; ++i) {
    info = call(app, "api_info").value;
    if (info["lan"]["port"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This is checked again after the loop, because the loop also ends when the time runs out.
  EXPECT_EQ(info["lan"]["port"], nullptr);
  EXPECT_EQ(info["lan"]["enabled"], true);  // still saved on; the user may switch again
  EXPECT_EQ(error_of(call(app, "api_pair_device")), "Switch on local network access before pairing");
  // Switching off and on starts a new listener.
  ASSERT_TRUE(call(app, "api_set_lan", Json{{"on", false}}).ok);
  auto again = call(app, "api_set_lan", Json{{"on", true}});
  ASSERT_TRUE(again.value["lan"]["port"].is_number());
  httplib::SSLClient tls("127.0.0.1", again.value["lan"]["port"].get<int>());
  tls.enable_server_certificate_verification(false);
  EXPECT_TRUE(tls.Get("/v1/health"));
}

TEST_F(ApiCommands, AKeyFileWithoutAKeyMakesSwitchingOnFail) {
  std::filesystem::create_directories(dir.path() / "api");
  // Creating a valid identity first leaves its other files in place, so that the emptied key file
  // is the only fault.
  ASSERT_TRUE(api::load_or_create_tls_identity(dir.path()));
  std::ofstream(dir.path() / "api" / "key.pem", std::ios::trunc) << "no key here\n";
  start_api();
  auto on = call(app, "api_set_lan", Json{{"on", true}});
  EXPECT_EQ(error_of(on), "the key file holds no private key");
  // The failed switch must not be saved as "on", or the setting would disagree with the state
  // reported below.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "api_settings.json"));
  EXPECT_EQ(call(app, "api_info").value["lan"]["enabled"], false);
}

TEST_F(ApiCommands, PairingGivesAQrCodeThatCarriesTheTokenOfANewPendingDevice) {
  start_api();
  const int port = call(app, "api_set_lan", Json{{"on", true}}).value["lan"]["port"].get<int>();
  app->sink->clear();
  auto first = call(app, "api_pair_device");
  ASSERT_TRUE(first.ok) << error_of(first);
  // Here the fields follow the order in which they were added, while those of the payload below
  // are in alphabetical order.
  EXPECT_EQ(keys_of(first.value), (std::vector<std::string>{"deviceId", "svg", "payload"}));
  EXPECT_EQ(app->invalidations(), std::vector<std::string>{R"({"domains":["api-devices"]})"});

  const std::string payload_text = first.value["payload"];
  EXPECT_TRUE(payload_text.starts_with("{\"fingerprint\":")) << payload_text;
  EXPECT_TRUE(payload_text.ends_with(",\"v\":1}")) << payload_text;
  Json payload = Json::parse(payload_text);
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"fingerprint", "host", "name", "port", "protocolVersion",
                                                        "service", "token", "v"}));
  EXPECT_EQ(payload["fingerprint"], api_state->identity.fingerprint);
  EXPECT_EQ(payload["port"], port);
  EXPECT_EQ(payload["protocolVersion"], 1);
  EXPECT_EQ(payload["service"], "_norvane._tcp.local.");
  const std::string token = payload["token"];
  EXPECT_TRUE(api::has_token_form(token));
  // An odd number of quotes so far means that the position is inside a string, where a space is
  // allowed, as in a device name. The count takes each quote as a delimiter, so a value with an
  // escaped quote would upset it.
  for (size_t i = 0, quote = 0; i < payload_text.size(); ++i) {
    if (payload_text[i] == '"') ++quote;
    if (payload_text[i] == ' ') {
      EXPECT_EQ(quote % 2, 1u) << "a space outside a string at " << i;
    }
  }

  // The camera reads exactly the payload back.
  EXPECT_EQ(scan_qr(dir.path(), first.value["svg"]), payload_text);

  // The device is pending with the token's digest only; its token works on the device routes.
  auto devices = db::list_devices(*state->db).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, first.value["deviceId"]);
  // A newly paired device has no name yet.
  EXPECT_EQ(devices[0].name, std::nullopt);
  auto found = db::find_device_by_token(*state->db, api::hash_token(token)).value();
  ASSERT_TRUE(found);

  auto second = call(app, "api_pair_device");
  ASSERT_TRUE(second.ok);
  // Each pairing makes a new token and a new device, and the first one stays valid beside it, as
  // the count of two shows.
  EXPECT_NE(second.value["payload"], first.value["payload"]);
  EXPECT_NE(second.value["svg"], first.value["svg"]);
  EXPECT_NE(second.value["deviceId"], first.value["deviceId"]);
  EXPECT_EQ(call(app, "api_list_devices").value.size(), 2u);

  EXPECT_TRUE(call(app, "api_revoke_device", Json{{"id", first.value["deviceId"]}}).ok);
  EXPECT_EQ(call(app, "api_list_devices").value.size(), 1u);
  // Revoking must also end the token, not only take the device off the list.
  EXPECT_FALSE(db::find_device_by_token(*state->db, api::hash_token(token)).value());
}

TEST(QrSvg, SizesQuietZoneAndPathFollowTheSymbol) {
  // A symbol whose only dark module is its top left one.
  for (auto [width, unit, size] : {std::tuple{41, 5, 245}, std::tuple{57, 4, 260}, std::tuple{1, 27, 243}}) {
    // Four light modules surround the symbol on each side, and the module size is the smallest
    // whole number that makes the image at least 240 wide. For width 41 that is 49 modules: 240 /
    // 49 rounds up to 5, and 49 * 5 = 245.
    api::QrSymbol s;
    s.width = width;
    s.dark.assign(static_cast<size_t>(width * width), false);
    s.dark[0] = true;
    const std::string svg = api::qr_svg(s);
    const std::string S = std::to_string(size);
    // The first module starts after the quiet zone, at four units from the left and from the top.
    // With a unit of 5 that is 20.
    const std::string x = std::to_string(4 * unit), u = std::to_string(unit);
    EXPECT_EQ(svg, "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                   "version=\"1.1\" width=\"" + S + "\" height=\"" + S + "\" viewBox=\"0 0 " + S + " " + S +
                       "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + S + "\" height=\"" + S +
                       "\" fill=\"#fff\"/><path fill=\"#000\" d=\"M" + x + " " + x + "h" + u + "v" + u + "H" + x +
                       "V" + x + "\"/></svg>");
  }
  // Reading order: a module right of another comes after it, a row below after the whole row.
  api::QrSymbol s;
  s.width = 2;
  // Modules are stored row by row, so the dark ones are top right and bottom left. Ten modules
  // with the quiet zone give a unit of 24, which puts them at (120, 96) and (96, 120).
  s.dark = {false, true, true, false};
  EXPECT_NE(api::qr_svg(s).find("d=\"M120 96h24v24H120V96M96 120h24v24H96V120\""), std::string::npos)
      << api::qr_svg(s);
}

TEST(QrSvg, TheEncoderPicksTheSmallestVersionAtLevelM) {
  // Level M holds 14 bytes in version 1 and 26 in version 2 (byte mode).
  struct Case {
    std::string text;
    int width;
  } cases[] = {{std::string(14, 'a'), 21}, {std::string(15, 'a'), 25}, {std::string(26, 'a'), 25},
               {std::string(27, 'a'), 29}};
  // A symbol of version v is 17 + 4v modules wide: 21, 25 and 29 for versions 1 to 3. Each limit
  // is tested at the last length that fits and at the first that does not.
  for (const auto& c : cases) {
    auto symbol = api::encode_qr(c.text);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->width, c.width) << c.text.size();
    // The corner belongs to a finder pattern, so it is dark whatever the text. A light one would
    // mean that the modules were read wrongly.
    EXPECT_TRUE(symbol->dark[0]);
  }
  // The largest symbol, version 40, holds 2331 bytes at level M, so 4000 must give an error and no
  // symbol.
  EXPECT_FALSE(api::encode_qr(std::string(4000, 'x')));
}

}  // namespace
}  // namespace nv::testing
