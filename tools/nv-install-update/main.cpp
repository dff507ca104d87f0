// nv-install-update PACKAGE SIGNATURE VERSION
//
// Puts a downloaded update in place of the install folder this program belongs to (<install>/bin/).
// The application runs it through pkexec when that folder needs administrator rights, so it trusts
// nothing it is handed: it verifies the package against the update key built into it, checks that the
// signature names VERSION and that VERSION is newer than its own, and only then unpacks and swaps.
// Exit status 0 on success; otherwise one line on standard error and status 1 (2 for wrong usage).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/updater/minisign.h"
#include "app/updater/package.h"
#include "config/build_settings.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
using namespace nv;
using namespace nv::updater;

constexpr uintmax_t kMaxPackageBytes = 1ull << 30;
constexpr uintmax_t kMaxSignatureBytes = 4096;

int failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The built-in key. Only when the helper was not started through pkexec, that is with no more rights
// than its caller, may NORVANE_UPDATE_PUBKEY name another one (tests sign with keys of their own).
std::string trusted_key() {
  const char* override_key = std::getenv("NORVANE_UPDATE_PUBKEY");
  if (override_key && *override_key && std::getenv("PKEXEC_UID") == nullptr) return override_key;
  return settings::kUpdatePubkey;
}

Result<std::string> read_capped(const fs::path& path, uintmax_t cap) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return failf("read {}: {}", path.string(), ec.message());
  if (size > cap) return failf("{} is larger than {} bytes", path.string(), cap);
  return read_file(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: nv-install-update PACKAGE SIGNATURE VERSION\n");
    return 2;
  }
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return failed("cannot find this program: " + ec.message());
  const fs::path install_dir = install_dir_of(exe);

  auto key = decode_minisign_public_key(trusted_key());
  if (!key) return failed(error_text(key.error()));
  auto package = read_capped(argv[1], kMaxPackageBytes);
  if (!package) return failed(error_text(package.error()));
  auto signature = read_capped(argv[2], kMaxSignatureBytes);
  if (!signature) return failed(error_text(signature.error()));
  if (auto ok = verify_package(*package, *signature, *key, argv[3], settings::kVersion); !ok) {
    return failed(error_text(ok.error()));
  }
  if (auto ok = install_package(*package, install_dir); !ok) return failed(error_text(ok.error()));
  return 0;
}
