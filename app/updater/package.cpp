// Update package verification and the folder swap.
#include "app/updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "app/updater/semver.h"
#include "core/log.h"

namespace nv::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "norvane_app_lib::updater";

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A relative name without "." or ".." parts, or nothing when the name is absolute, climbs out or is empty.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path clean;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

// A symbolic link at `entry` (relative to the new folder) pointing at `target` must stay inside it.
// ".." is allowed only as leading parts, and no further up than the link's own depth: a ".." after a
// name could climb back out of another link's target, so that is refused too.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  bool named = false;
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (named || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
  }
  return true;
}

// Removes a folder the installer made; a failure is only logged (the install folder is not touched).
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn(kTarget, "could not remove {}: {}", dir.string(), ec.message());
}

Status copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return failf("read the package: {}", archive_error_string(in));
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return failf("write {}", archive_error_string(out));
    }
  }
}

// Unpacks every entry below `dest`, which exists and is empty.
Status extract(std::string_view package, const fs::path& dest) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return fail("cannot start the archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked and made absolute below; the writer additionally refuses to follow links
  // that an earlier entry placed on the way.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return failf("read the package: {}", archive_error_string(in.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return failf("read the package: {}", archive_error_string(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";  // a copy: the entry's own is replaced below
    auto rel = safe_relative(name);
    if (!rel) {
      // The top folder itself ("./") carries nothing to unpack.
      if (name == "." || name == "./") continue;
      return failf("the package holds an entry outside its folder: \"{}\"", name);
    }
    const auto type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = safe_relative(hard);
      if (!target) return failf("the package holds a link that leaves its folder: \"{}\"", name);
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target)) {
        return failf("the package holds a link that leaves its folder: \"{}\"", name);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return failf("the package holds an entry that is not a file, folder or link: \"{}\"", name);
    }
    // No set-user-id or set-group-id bits: the installer may run with administrator rights.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (dest / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return failf("unpack \"{}\": {}", name, archive_error_string(out.get()));
    }
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      if (auto s = copy_data(in.get(), out.get()); !s) return s;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return failf("unpack \"{}\": {}", name, archive_error_string(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return failf("unpack: {}", archive_error_string(out.get()));
  return {};
}

bool is_regular_file_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

fs::path install_dir_of(const fs::path& executable) { return executable.parent_path().parent_path(); }

Status verify_package(std::string_view package, std::string_view signature_file, const MinisignPublicKey& key,
                      std::string_view version, std::string_view running_version) {
  auto comment = verify_minisign(package, signature_file, key);
  if (!comment) return tl::unexpected(comment.error());
  std::string signed_version = trusted_comment_version(*comment);
  if (signed_version != version) {
    return failf("the signature is for version \"{}\", not {}", signed_version, version);
  }
  if (!is_newer_version(version, running_version)) {
    return failf("v{} is not newer than the running v{}", version, running_version);
  }
  return {};
}

Status install_package(std::string_view package, const fs::path& install_dir_in) {
  // The unpacker refuses to write through links on the way, so the new folder's path must have none.
  std::error_code ec;
  const fs::path given = fs::absolute(install_dir_in, ec).lexically_normal();
  if (ec || given.filename().empty() || given == given.root_path()) {
    return failf("{} cannot be replaced", install_dir_in.string());
  }
  const fs::path install_dir = fs::canonical(given.parent_path(), ec) / given.filename();
  if (ec) return failf("{}: {}", given.parent_path().string(), ec.message());
  struct stat old_info {};
  if (::lstat(install_dir.c_str(), &old_info) != 0 || !S_ISDIR(old_info.st_mode)) {
    return failf("{} is not a folder", install_dir.string());
  }
  if (!is_regular_file_nofollow(install_dir / kInstallMarker)) {
    return failf("{} is not an install folder of this program (no {})", install_dir.string(), kInstallMarker);
  }

  // The new folder sits beside the install folder, so the swap stays on one file system.
  std::string tmpl = (install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return failf("cannot make a folder beside {}: {}", install_dir.string(), errno_text(errno));
  }
  const fs::path staging = tmpl;
  auto unpacked = extract(package, staging);
  if (unpacked && !is_regular_file_nofollow(staging / kProgramPath)) {
    unpacked = failf("the package holds no {}", kProgramPath);
  }
  if (unpacked && !is_regular_file_nofollow(staging / kInstallMarker)) {
    unpacked = failf("the package holds no {}", kInstallMarker);
  }
  if (unpacked && ::chmod(staging.c_str(), old_info.st_mode & 07777) != 0) {
    unpacked = failf("chmod {}: {}", staging.string(), errno_text(errno));
  }
  if (unpacked && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    unpacked = failf("swap {} with the new version: {}", install_dir.string(), errno_text(errno));
  }
  if (!unpacked) {
    remove_tree(staging);
    return unpacked;
  }
  // `staging` now holds the old version.
  remove_tree(staging);
  return {};
}

}  // namespace nv::updater
