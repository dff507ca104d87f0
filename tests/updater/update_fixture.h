// What the updater tests share: minisign test keys and a test certificate authority made by the real
// tools, update packages built entry by entry, install folders on disk, a release server over HTTPS on
// 127.0.0.1, and an application handle that records events, saves and restarts.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/events.h"
#include "app/updater/updater.h"
#include "core/util.h"
#include "tests/support/local_http.h"

namespace nv::testing {

namespace fs = std::filesystem;

inline void run_or_fail(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// A folder under the temporary folder that every user can enter (the unprivileged test needs that).
class OpenScratch {
 public:
  OpenScratch() {
    std::string tmpl = (fs::temp_directory_path() / "nv-updater-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~OpenScratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A minisign key pair without a password.
struct MinisignKeys {
  fs::path public_file, secret_file;
  std::string public_base64;  // the update key setting's form

  static MinisignKeys make(const fs::path& dir, const std::string& name) {
    MinisignKeys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    run_or_fail("minisign -G -W -p " + k.public_file.string() + " -s " + k.secret_file.string());
    std::string text = slurp(k.public_file);
    // Base64 of the whole key file, as the build setting holds it.
    k.public_base64 = base64_of(text);
    return k;
  }

  // The signature file over `package`, with `trusted` as its trusted comment.
  std::string sign(const fs::path& scratch, const std::string& package, const std::string& trusted,
                   bool legacy = false) const {
    static std::atomic<int> n{0};
    fs::path file = scratch / "signing" / std::to_string(n++);
    write_text(file, package);
    run_or_fail("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret_file.string() + " -m " +
                file.string() + " -t '" + trusted + "'");
    return slurp(file.string() + ".minisig");
  }

  static std::string base64_of(const std::string& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
      unsigned v = uint8_t(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
};

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
  fs::path ca_cert, server_cert, server_key;

  static TestCa make(const fs::path& dir) {
    TestCa t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string d = dir.string();
    run_or_fail("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=norvane-test-ca -keyout " + d +
                "/ca.key -out " + t.ca_cert.string());
    write_text(dir / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    run_or_fail("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + t.server_key.string() +
                " -out " + d + "/server.csr");
    run_or_fail("openssl x509 -req -in " + d + "/server.csr -CA " + t.ca_cert.string() + " -CAkey " + d +
                "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.cnf -out " + t.server_cert.string());
    ::chmod(t.ca_cert.c_str(), 0644);
    return t;
  }
};

// One entry of a package: 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' named pipe.
struct TarEntry {
  std::string name;
  char type = 'f';
  std::string data;  // file contents or link target
  unsigned mode = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_options(a.get(), "gzip:!timestamp");  // the same entries give the same bytes
  archive_write_set_format_pax_restricted(a.get());
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a.get(), entry);
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a.get());
  return out;
}

// The program of a test install: prints its version.
inline std::string program_script(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// The entries of a well-formed package of `version`.
inline std::vector<TarEntry> install_entries(const std::string& version) {
  return {{".norvane-install", 'f', "", 0644},
          {"bin", 'd', "", 0755},
          {"bin/norvane", 'f', program_script(version), 0755},
          {"share/norvane/library/readme.txt", 'f', "pieces of " + version, 0644},
          {"share/norvane/current", 'l', "library", 0777}};
}

// Lays out an install folder of `version` at `dir`.
inline void make_install(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir / "bin");
  write_text(dir / ".norvane-install", "");
  write_text(dir / "bin/norvane", program_script(version), 0755);
  write_text(dir / "share/norvane/library/readme.txt", "pieces of " + version);
  ::chmod(dir.c_str(), 0755);
}

// Every path below `dir` with its kind and contents: equal snapshots mean an untouched folder.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + slurp(it->path());
    }
  }
  return out;
}

// Folders an install left beside the install folders in `dir` (none after any install, good or bad).
inline std::vector<std::string> staging_leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".update-") != std::string::npos) names.push_back(e.path().filename());
  }
  return names;
}

// Names in `dir` other than `keep`.
inline std::vector<std::string> others_in(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  }
  return names;
}

// Runs the program of the install at `dir` and gives what it printed.
inline std::string run_installed_program(const fs::path& dir) {
  fs::path out = dir.parent_path() / "program-output";
  std::system((dir / "bin/norvane").string().append(" > ").append(out.string()).c_str());
  std::string text = slurp(out);
  fs::remove(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class FakeApp final : public app::AppHandle {
 public:
  RecordingEventSink sink;
  std::atomic<int> restarts{0};
  std::atomic<int> window_saves{0};

  EventSink& events() override { return sink; }
  std::shared_ptr<app::Window> window(std::string_view) override { return nullptr; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  void request_exit() override {}
  void restart() override { ++restarts; }
  Status save_window_states() override {
    ++window_saves;
    return {};
  }

  // The payloads of every "updater:state" so far.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& [name, payload] : sink.events()) {
      if (name == updater::kUpdaterStateEvent) out.push_back(payload);
    }
    return out;
  }
};

// A release server over HTTPS: the feed at /latest.json and files at any other path.
class ReleaseServer {
 public:
  explicit ReleaseServer(const TestCa& ca) : server_(ca.server_cert.string(), ca.server_key.string()) {
    server_.set_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (req.path == "/truncated") {
        // Announces more than it sends, then drops the connection.
        auto body = std::make_shared<std::string>(files_["/truncated"]);
        res.set_content_provider(body->size() * 2, "application/gzip",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= body->size()) return false;
                                   sink.write(body->data(), body->size());
                                   return true;
                                 });
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, req.path == "/latest.json" ? "application/json" : "application/gzip");
    });
  }

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // The feed offering `version` at `package_url`, signed by `signature_file`.
  void put_feed(const std::string& version, const std::string& package_url, const std::string& signature_file) {
    Json feed = {{"version", version},
                 {"notes", "Faster loading"},
                 {"pub_date", "2026-12-01T10:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", package_url}, {"signature", MinisignKeys::base64_of(signature_file)}}},
                   {"darwin-aarch64", {{"url", "https://127.0.0.1:1/x"}, {"signature", ""}}}}}};
    put("/latest.json", feed.dump());
  }
  std::string url(const std::string& path) const { return server_.url("https") + path; }
  size_t requests_for(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  LocalServer server_;
};

}  // namespace nv::testing
