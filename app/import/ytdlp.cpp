// Running and updating the download tool.
#include "app/import/ytdlp.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "app/http/http_client.h"
#include "config/build_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"

namespace nv {
namespace {

// Updates run one at a time; the generation tells a waiting job that a fresh copy arrived meanwhile.
std::mutex g_update_mutex;
// Raised only after a successful update and while g_update_mutex is held. It is atomic because
// run_ytdlp_updating also reads it without the lock, before its first run.
std::atomic<uint64_t> g_update_generation{0};

// Lines as text editors count them: split at "\n", a trailing "\r" dropped, no empty line after a
// final line break.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < s.size()) {
    // "a\r\n\nb" gives "a", "" and "b": blank lines in the middle are kept, and a last line
    // without a break is still added.
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

Result<std::filesystem::path> shipped_tool(const YtdlpConfig& config) {
  std::filesystem::path dir = config.shipped_dir;
  if (dir.empty()) {
    std::error_code ec;
    // The link /proc/self/exe names the running program's file, so the result does not depend on
    // the working directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (!exe.has_parent_path()) return fail("no exe dir");
    dir = exe.parent_path();
  }
  // Whether the file exists is not checked here; a missing copy shows up when the caller tries to
  // run it.
  return dir / "yt-dlp";
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two lower-case digits per byte, with a leading zero where needed, make 64 characters for
  // SHA-256. update_ytdlp lowers the listed checksum to match.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> fetch(const std::string& url, uint64_t max_bytes, const YtdlpConfig& config) {
  http::Options options;
  options.timeout = config.download_timeout;
  options.connect_timeout = config.download_timeout;
  // The caller sets the size limit: 1 MiB for the checksum list and its signature, 256 MiB for the
  // tool itself.
  options.max_body_bytes = max_bytes;
  options.https_only = true;
  options.ca_file = config.ca_file;
  auto response = http::get(url, options);
  if (!response) return with_context(response, "download {}", url);
  // A completed request can still carry an error status; without this check an error page would be
  // taken for the requested file.
  if (response->status < 200 || response->status > 299) return failf("download {}: HTTP status {}", url, response->status);
  return std::move(response->body);
}

// Checks the detached OpenPGP signature of the checksum list with gpgv and the configured keyring.
Status verify_signature(const std::string& sums, const std::string& signature, const YtdlpConfig& config) {
  if (config.release_keyring.empty()) return fail("no release signing key is configured");
  char tmpl[] = "/tmp/nv-ytdlp-verify-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array, and creates
  // a folder only this user can enter.
  if (!::mkdtemp(tmpl)) return fail("cannot make a folder for the verification");
  std::filesystem::path dir(tmpl);
  // Removes the folder on every return below. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  if (auto w = write_file_atomic(dir / "sums", sums, 0600); !w) return tl::unexpected(w.error());
  if (auto w = write_file_atomic(dir / "sums.sig", signature, 0600); !w) return tl::unexpected(w.error());
  ChildLimits limits;
  limits.time_limit = std::chrono::seconds(30);
  // The fresh folder serves as home directory, so the user's own GnuPG files play no part. The
  // keyring path is made absolute because gpgv looks for a name without a slash in that home
  // directory. The signature comes before the data it signs.
  auto run = run_child("/usr/bin/gpgv",
                       {"--homedir", dir.string(), "--keyring", std::filesystem::absolute(config.release_keyring).string(),
                        (dir / "sums.sig").string(), (dir / "sums").string()},
                       limits);
  if (!run) return with_context(run, "gpgv");
  // A raw wait status is 0 only for a normal exit with code 0, so a gpgv ended by a signal is
  // refused as well.
  if (run->wait_status != 0) return fail("the release's checksum list has no valid signature");
  return {};
}

}  // namespace

YtdlpConfig default_ytdlp_config() {
  YtdlpConfig c;
  c.release_host = settings::kYtdlpReleaseHost;
  c.release_keyring = settings::kYtdlpReleaseKey;
  return c;
}

std::string ytdlp_failure_message(std::string_view status_text, std::string_view out, std::string_view err) {
  auto err_lines = lines_of(err);
  // Searching from the end makes the last error win: "ERROR: a", "ERROR: b", "done" gives "yt-dlp:
  // b". Without any such line, the last line of the same stream is used.
  for (auto it = err_lines.rbegin(); it != err_lines.rend(); ++it) {
    if (it->size() > 6 && it->starts_with("ERROR: ")) return fmt::format("yt-dlp: {}", it->substr(7));
  }
  if (!err_lines.empty()) return fmt::format("yt-dlp: {}", err_lines.back());
  auto out_lines = lines_of(out);
  if (!out_lines.empty()) return fmt::format("yt-dlp: {}", out_lines.back());
  return fmt::format("yt-dlp failed ({})", status_text);
}

Result<std::string> run_ytdlp(const std::filesystem::path& tool, const std::vector<std::string>& args,
                              std::string_view link, const YtdlpConfig& config) {
  std::vector<std::string> argv = {"--no-playlist", "--no-warnings", "--ignore-config"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The link can never be read as an option.
  argv.emplace_back("--");
  argv.emplace_back(link);

  std::error_code ec;
  // With the error_code overload a failed lookup counts as no file, so the shipped copy is used
  // instead of an exception being thrown.
  const bool have_update = !tool.empty() && std::filesystem::exists(tool, ec);
  std::filesystem::path program = tool;
  if (!have_update) {
    auto shipped = shipped_tool(config);
    if (!shipped) return tl::unexpected(shipped.error());
    program = *shipped;
  }
  auto run = run_child(program, argv, config.limits);
  // Only a failed start leads to the second try; a tool that ran and failed, or was stopped by
  // another child error, is not repeated here. have_update keeps the shipped copy from being tried
  // twice.
  if (!run && have_update && run.error().code() == static_cast<int>(ChildError::SpawnFailed)) {
    // An updated copy that cannot start: fall back to the shipped one.
    log::warn(kYtdlpTarget, "spawn {}: {}; using the shipped copy", program.string(), error_text(run.error()));
    auto shipped = shipped_tool(config);
    if (!shipped) return tl::unexpected(shipped.error());
    program = *shipped;
    run = run_child(program, argv, config.limits);
  }
  if (!run) {
    // By now `program` is the copy tried last, so after a fallback the message names the shipped
    // one.
    if (run.error().code() == static_cast<int>(ChildError::SpawnFailed))
      return with_context(run, "spawn {}", program.string());
    return failf("yt-dlp failed ({})", error_text(run.error()));
  }
  if (run->wait_status == 0) return utf8_lossy(run->out);
  return fail(ytdlp_failure_message(wait_status_text(run->wait_status), utf8_lossy(run->out), utf8_lossy(run->err)));
}

Status update_ytdlp(const std::filesystem::path& tool, const YtdlpConfig& config) {
  std::string base = config.release_host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("https://")) return fail("the release host must be an https address");
  base += kYtdlpReleasePath;

  auto sums = fetch(base + kYtdlpChecksumsFile, 1 << 20, config);
  if (!sums) return tl::unexpected(sums.error());
  auto signature = fetch(base + kYtdlpSignatureFile, 1 << 20, config);
  if (!signature) return tl::unexpected(signature.error());
  // The list is parsed only after its signature holds, because the checksum taken from it decides
  // whether the downloaded tool is accepted.
  if (auto v = verify_signature(*sums, *signature, config); !v) return v;

  // "<sha256>  <file name>" lines; the name may carry a "*" for binary mode.
  std::string expected;
  for (auto line : lines_of(*sums)) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto name = line.substr(space);
    while (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.remove_prefix(1);
    // The whole name must match, so an entry that merely begins with the asset's name is passed
    // over. If the name is listed twice, the later line wins.
    if (name == kYtdlpReleaseAsset) {
      expected = std::string(line.substr(0, space));
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // A SHA-256 checksum has 64 hex digits. This also catches a list without the asset, where
  // `expected` is still empty, before the large download starts.
  if (expected.size() != 64) return failf("the release lists no checksum for {}", kYtdlpReleaseAsset);

  auto body = fetch(base + kYtdlpReleaseAsset, kYtdlpMaxReleaseBytes, config);
  if (!body) return tl::unexpected(body.error());
  // The whole body is in memory and compared before anything is written, so a mismatch leaves the
  // installed tool untouched.
  if (sha256_hex(*body) != expected) return fail("checksum mismatch for the downloaded release");

  std::error_code ec;
  // The result is not checked here: without the folder the write below cannot succeed, and its
  // error is the one returned.
  if (tool.has_parent_path()) std::filesystem::create_directories(tool.parent_path(), ec);
  // write_file_atomic writes a unique temporary file beside the tool and renames it over the tool, so a
  // run in progress keeps its old copy and nobody sees a half-written one.
  if (auto w = write_file_atomic(tool, *body, 0755); !w) return with_context(w, "install the update");
  return {};
}

Result<std::string> run_ytdlp_updating(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                       std::string_view link, const YtdlpConfig& config) {
  // Must be read before the first run. If two jobs both read 0 and fail, the first to get the lock
  // updates and raises the count to 1; the second then sees 1 instead of 0, skips the download and
  // just runs again.
  const uint64_t generation = g_update_generation.load();
  auto first = run_ytdlp(tool, args, link, config);
  if (first) return first;
  log::warn(kYtdlpTarget, "yt-dlp failed ({}); fetching the latest release", error_text(first.error()));
  {
    std::lock_guard lock(g_update_mutex);
    if (g_update_generation.load() == generation) {
      auto updated = update_ytdlp(tool, config);
      // The count stays as it was after a failed update, so a job waiting for the lock makes its
      // own attempt. The message carries both the run's error and the update's.
      if (!updated) return with_context(updated, "yt-dlp failed ({}) and could not update", error_text(first.error()));
      g_update_generation.fetch_add(1);
    }
    // Otherwise another job installed a fresh copy while this one ran or waited.
  }
  // Runs after the lock is released, so a long download does not hold up other jobs' updates. A
  // second failure goes to the caller without another update.
  return run_ytdlp(tool, args, link, config);
}

}  // namespace nv
