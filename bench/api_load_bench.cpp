// Load on the local API with wrk on loopback: 64 connections for 30 s (or the seconds given as the first
// argument) on GET /v1/health and on POST /v1/tools/list_songs over a library of 40 songs. The server runs
// on 2 cores of its own; prints requests per second, errors and the 99th percentile latency, and exits
// non-zero when a run had errors or its 99th percentile missed its goal (10 ms health, 25 ms the tool).
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "app/api/auth.h"
#include "app/api/http.h"
#include "app/api/mcp.h"
#include "app/database/song_store.h"
#include "app/headless_app.h"
#include "app/state.h"
#include "bench/bench_goals.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
constexpr int kConnections = 64;
constexpr int kSongs = 40;
constexpr double kHealthP99Ms = 10;
constexpr double kToolP99Ms = 25;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "0";
}

// wrk's latency text ("850.00us", "4.30ms", "1.02s") in milliseconds; none when it printed none.
std::optional<double> latency_ms(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(([0-9.]+)(us|ms|s|m))"))) return std::nullopt;
  const double value = std::stod(m[1].str());
  const std::string unit = m[2].str();
  return unit == "us" ? value / 1000 : unit == "ms" ? value : unit == "s" ? value * 1000 : value * 60'000;
}

// Prints one run's figures and checks its 99th percentile against `p99_goal_ms` and that every
// request was answered with success.
void report(const std::string& name, const std::string& out, double p99_goal_ms, nv::bench::Goals& goals) {
  const std::string p99 = find(out, R"(99%\s+([0-9.]+\w+))");
  const std::string non_2xx = find(out, R"(Non-2xx or 3xx responses:\s+(\d+))");
  const std::string socket_errors = find(out, R"(Socket errors:\s+(.+))");
  std::printf("%-26s requests/s %-10s p50 %-9s p99 %-9s non-2xx %-6s socket errors %s\n", name.c_str(),
              find(out, R"(Requests/sec:\s+([0-9.]+))").c_str(), find(out, R"(50%\s+([0-9.]+\w+))").c_str(),
              p99.c_str(), non_2xx.c_str(), socket_errors.c_str());
  const auto p99_ms = latency_ms(p99);
  goals.check(p99_ms && *p99_ms < p99_goal_ms, fmt::format("{} p99 under {} ms", name, p99_goal_ms));
  goals.check(non_2xx == "0" && socket_errors == "0", fmt::format("{} without errors", name));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path dir = fs::temp_directory_path() / ("nv-api-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "res" / "library");
  std::ofstream(dir / "res" / "library" / "manifest.json") << "[]";
  auto resources = nv::resource_dir();
  if (resources) fs::create_directory_symlink(*resources / "models", dir / "res" / "models");
  nv::AppStateOptions options;
  options.data_dir = dir / "data";
  options.resource_dir = dir / "res";
  auto events = std::make_shared<nv::NullEventSink>();
  auto state = nv::AppState::create(events, options);
  if (!state) {
    std::fprintf(stderr, "api_load_bench: %s\n", nv::error_text(state.error()).c_str());
    return 1;
  }
  for (int i = 0; i < kSongs; ++i) {
    nv::Song s;
    s.id = nv::uuid_v4();
    s.title = "Piece " + std::to_string(i);
    s.source_kind = "url";
    s.source = "https://www.example.test/watch?v=" + std::to_string(i);
    s.created_at = nv::rfc3339_now();
    (void)nv::db::insert_song(*(*state)->db, s);
  }
  auto app = std::make_shared<nv::app::HeadlessApp>(events);
  app->managed().manage(*state);
  const std::string token = nv::api::new_api_token();

  // The server's threads inherit two cores; wrk runs on the others.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t two;
  CPU_ZERO(&two);
  int picked = 0, first_other = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    if (picked < 2) {
      CPU_SET(c, &two);
      ++picked;
    } else if (first_other < 0) {
      first_other = c;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
  nv::api::ApiServer server(nv::api::build_api_router(app, token, nv::api::build_mcp_service(app)));
  if (!server.bind("127.0.0.1", 0)) return 1;
  server.start();
  sched_setaffinity(0, sizeof all, &all);
  std::string others;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all) && !CPU_ISSET(c, &two)) others += (others.empty() ? "" : ",") + std::to_string(c);
  }
  const std::string pin = others.empty() ? "" : "taskset -c " + others + " ";

  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const fs::path script = dir / "list_songs.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
  const std::string wrk = pin + "wrk -t4 -c" + std::to_string(kConnections) + " -d" + std::to_string(seconds) + "s --latency ";
  std::printf("local API under wrk: %d connections, %d s each, server on 2 cores, %d songs\n", kConnections, seconds, kSongs);
  nv::bench::Goals goals;
  report("GET /v1/health", run(wrk + base + "/v1/health"), kHealthP99Ms, goals);
  report("POST /v1/tools/list_songs", run(wrk + "-s " + script.string() + " " + base + "/v1/tools/list_songs"),
         kToolP99Ms, goals);
  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return goals.report();
}
