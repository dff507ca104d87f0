// A start that fails says why on standard error, not only in the log file.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace nv {
namespace {

// Runs the built program under a virtual X server with its data and state folders redirected into
// a scratch folder, and judges the failed start by exit status and standard error alone.
TEST(StartupError, ABrokenLibraryStopsTheStartWithTheReasonOnStandardError) {
  testing::TempDir dir;
  const auto data = dir / "data" / "app.norvane.desktop";
  std::filesystem::create_directories(data);
  // An empty file would open as a new SQLite database, so the file needs contents that do not
  // begin with SQLite's header.
  std::ofstream(data / "norvane.sqlite") << std::string(4096, 'x');  // not a database
  const std::string err = (dir / "err.txt").string();
  const std::string command = "XDG_DATA_HOME='" + (dir / "data").string() + "' XDG_STATE_HOME='" +
                              (dir / "state").string() + "' timeout 60 xvfb-run -a -s '-screen 0 1280x800x24' " +
                              NORVANE_BUILD_DIR + "/bin/norvane >/dev/null 2>'" + err + "'";
  // std::system returns a wait status, not an exit code, hence the WIFEXITED check first. A start
  // that hangs ends with 124 from timeout, which the expected 1 rules out.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("norvane: Failed to setup app: open " + (data / "norvane.sqlite").string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
}

}  // namespace
}  // namespace nv
