// Update packages: a gzip-compressed tar of the whole install folder with its minisign signature.
// Verifying one, and putting one in place of the running install.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/updater/minisign.h"
#include "core/error.h"

namespace nv::updater {

// Every install folder, and every package, holds this file at its top. The installer replaces only a
// folder that holds it, so it never swaps out a shared prefix such as /usr or a build tree.
inline constexpr std::string_view kInstallMarker = ".norvane-install";
// The program inside an install folder; a package without it is refused.
inline constexpr std::string_view kProgramPath = "bin/norvane";

// The install folder of the program at `executable` (<install>/bin/norvane).
std::filesystem::path install_dir_of(const std::filesystem::path& executable);

// Checks the signature over `package` against `key`, then that its trusted comment names
// `version` ("version:X" field) and that `version` ranks above `running_version`, so an older
// signed package offered again never installs.
Status verify_package(std::string_view package, std::string_view signature_file, const MinisignPublicKey& key,
                      std::string_view version, std::string_view running_version);

// Unpacks `package` into a new folder beside `install_dir`, refusing absolute names, "..", links
// that leave the new folder and anything but files, folders and links; then swaps the two folders in
// one step and removes the old one. On any failure the install folder is as it was and the new
// folder is gone.
Status install_package(std::string_view package, const std::filesystem::path& install_dir);

}  // namespace nv::updater
