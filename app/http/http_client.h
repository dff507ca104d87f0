// Blocking HTTP requests on libcurl: http and https only (also on redirects), the system's certificate
// store, a time limit on every request and a cap on what is received.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv::http {

struct Options {
  // Whole request, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` fails; 0 turns it off.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Answers larger than this fail with "response larger than {} bytes".
  uint64_t max_body_bytes = 64ull << 20;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Refuse plain http, also on redirects (downloads of code).
  bool https_only = false;
  // A certificate authority file used instead of the system's store (tests with a local CA).
  std::string ca_file;
};

struct Response {
  long status = 0;
  std::string body;
};

// Any HTTP status is a Response; transport failures (connection, TLS, time-out, size cap) are errors.
Result<Response> get(std::string_view url, const Options& options = {});
Result<Response> post(std::string_view url, std::string_view content_type, std::string_view body,
                      const Options& options = {});

// Streams the body of a GET into `path` (created or truncated); gives the HTTP status. On a failure the
// partly written file stays for the caller to remove.
Result<long> download_to_file(std::string_view url, const std::filesystem::path& path, const Options& options = {});

}  // namespace nv::http
