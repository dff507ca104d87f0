// The models folder of the build, linked into a test's own resource folder so that AppState::create
// finds the transcription and hand models there.
#pragma once

#include <filesystem>

namespace nv::testing {

inline void link_build_models(const std::filesystem::path& resource_dir) {
  std::filesystem::create_directories(resource_dir);
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/models",
                                            resource_dir / "models", ec);
}

}  // namespace nv::testing
