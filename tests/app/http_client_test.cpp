// The HTTP client: web protocols only (also on redirects), size caps and time limits.
#include <fstream>

#include <gtest/gtest.h>

#include "app/http/http_client.h"
#include "tests/support/local_http.h"
#include "tests/support/temp_dir.h"

namespace nv::http {
namespace {

using namespace std::chrono_literals;
using nv::testing::LocalServer;
using nv::testing::SilentListener;

TEST(HttpClient, OnlyHttpAndHttpsAlsoAfterARedirect) {
  nv::testing::TempDir dir;
  // The file exists and can be read, so a refused file URL below is not just a missing file.
  std::ofstream(dir / "secret") << "secret";
  LocalServer server;
  server.set_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/to-file") {
      res.status = 302;
      res.set_header("Location", "file://" + (dir / "secret").string());
    } else if (req.path == "/to-self") {
      res.status = 302;
      // A relative target is resolved against the server's own address, so this redirect stays on
      // http and is followed.
      res.set_header("Location", "/ok");
    } else {
      res.set_content("fine", "text/plain");
    }
  });
  EXPECT_FALSE(get("file://" + (dir / "secret").string()));
  EXPECT_FALSE(get("ftp://127.0.0.1/x"));
  // The first request is plain http and allowed. The protocol rule has to hold again for the
  // redirect target.
  EXPECT_FALSE(get(server.url() + "/to-file"));
  auto ok = get(server.url() + "/to-self");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "fine");
  Options https_only;
  https_only.https_only = true;
  // The same path answered above, so the refusal comes from the https_only option.
  EXPECT_FALSE(get(server.url() + "/ok", https_only));
}

TEST(HttpClient, AnswersBeyondTheCapFailAndStatusesAreReturned) {
  LocalServer server;
  server.set_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/big") {
      res.set_content(std::string(200'000, 'x'), "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  Options small;
  small.max_body_bytes = 100'000;
  auto big = get(server.url() + "/big", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "response larger than 100000 bytes");
  nv::testing::TempDir dir;
  // The cap of 100,000 bytes holds for downloads too. With default options, the 200,000 bytes fit
  // and the call returns the HTTP status.
  EXPECT_FALSE(download_to_file(server.url() + "/big", dir / "big", small));
  EXPECT_EQ(download_to_file(server.url() + "/big", dir / "big").value(), 200);
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), 200'000u);
  // An error status counts as a successful call, so callers must check status themselves.
  EXPECT_EQ(get(server.url() + "/missing")->status, 404);
}

TEST(HttpClient, AServerThatNeverAnswersTimesOut) {
  SilentListener silent;
  Options quick;
  quick.timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = get(silent.url() + "/x", quick);
  ASSERT_FALSE(r);
  // The limit is 500 ms; the wider bound tolerates a slow machine yet fails if the option is
  // ignored for a much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace nv::http
