// The models folder of the build, linked into a test's own resource folder so that AppState::create
// finds the transcription and hand models there; and the options of an application in a test folder
// with those models and an empty demo library.
#pragma once

#include <filesystem>
#include <fstream>

#include "app/state.h"

namespace nv::testing {

inline void link_build_models(const std::filesystem::path& resource_dir) {
  std::filesystem::create_directories(resource_dir);
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::filesystem::path(NORVANE_BUILD_DIR) / "share/norvane/models",
                                            resource_dir / "models", ec);
}

// DIR/res holds the models and an empty library manifest; DIR/data is the data folder.
inline AppStateOptions empty_library_options(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "res" / "library");
  std::ofstream(dir / "res" / "library" / "manifest.json") << "[]";
  link_build_models(dir / "res");
  AppStateOptions options;
  options.data_dir = dir / "data";
  options.resource_dir = dir / "res";
  return options;
}

}  // namespace nv::testing
