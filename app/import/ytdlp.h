// The download tool (yt-dlp) for web links: runs it with fixed options, turns a failed run into a short
// message from its own error output, and updates the data directory's copy after a failed run.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/import/child_process.h"
#include "core/error.h"

namespace nv {

inline constexpr const char* kYtdlpTarget = "norvane_app_lib::ytdlp";
inline constexpr const char* kYtdlpReleasePath = "/yt-dlp/yt-dlp/releases/latest/download/";
inline constexpr const char* kYtdlpReleaseAsset = "yt-dlp_linux";
inline constexpr const char* kYtdlpChecksumsFile = "SHA2-256SUMS";
inline constexpr const char* kYtdlpSignatureFile = "SHA2-256SUMS.sig";
inline constexpr std::chrono::seconds kYtdlpDownloadTimeout{30};
inline constexpr uint64_t kYtdlpMaxReleaseBytes = 256ull << 20;

struct YtdlpConfig {
  // The folder of the shipped copy; empty: the folder of the running executable.
  std::filesystem::path shipped_dir;
  // Release host (https) and the OpenPGP keyring that signs the release checksums; an empty keyring
  // makes every update fail, since nothing could be verified.
  std::string release_host;
  std::string release_keyring;
  std::string ca_file;  // empty: the system's certificate store
  ChildLimits limits;   // every run of the tool
  std::chrono::milliseconds download_timeout = kYtdlpDownloadTimeout;
};

// The build settings' release host and key, the executable's folder and the default limits.
YtdlpConfig default_ytdlp_config();

// The message of a failed run: the last "ERROR: " line of standard error, else its last line, else the
// last line of standard output, as "yt-dlp: {}"; "yt-dlp failed ({status})" when there is no line.
std::string ytdlp_failure_message(std::string_view status_text, std::string_view out, std::string_view err);

// Runs the tool at `tool` (the shipped copy when there is none, or when it cannot start) with
// "--no-playlist", "--no-warnings", "--ignore-config", `args`, "--" and `link`; gives standard output.
Result<std::string> run_ytdlp(const std::filesystem::path& tool, const std::vector<std::string>& args,
                              std::string_view link, const YtdlpConfig& config);

// run_ytdlp; after a failure, updates `tool` from the latest verified release and runs once more.
Result<std::string> run_ytdlp_updating(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                       std::string_view link, const YtdlpConfig& config);

// Downloads the latest release, verifies the signed checksum and replaces `tool` by a rename.
Status update_ytdlp(const std::filesystem::path& tool, const YtdlpConfig& config);

}  // namespace nv
