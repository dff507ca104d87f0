// Putting a package in place of an install folder: the swap, and every kind of hostile archive.
#include <gtest/gtest.h>

#include "app/updater/package.h"
#include "tests/updater/update_fixture.h"

namespace nv::updater {
namespace {

using namespace nv::testing;

// Runs the installer on archives built in memory against a small install folder in a scratch
// directory. Success is judged by running the installed program and reading its files; refusal by
// comparing a snapshot of the folder from before and after. Both also look for leftovers beside
// the folder, since a failed or finished swap must not leave working copies there.
TEST(InstallPackage, SwapsInTheNewVersionAndLeavesNothingBehind) {
  OpenScratch scratch;
  const fs::path install = scratch / "norvane";
  make_install(install, "0.1.5");
  write_text(install / "share/norvane/old-only.txt", "gone after the update");
  ASSERT_EQ(run_installed_program(install), "0.1.5");

  auto r = install_package(make_tar_gz(install_entries("0.2.0")), install);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(run_installed_program(install), "0.2.0");
  EXPECT_FALSE(fs::exists(install / "share/norvane/old-only.txt"));
  EXPECT_EQ(slurp(install / "share/norvane/current/readme.txt"), "pieces of 0.2.0");
  EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
  EXPECT_TRUE(others_in(scratch.path(), "norvane").empty());
}

TEST(InstallPackage, ArchivesThatReachOutsideOrAreIncompleteChangeNothing) {
  // Appends the bad entries to a complete, valid package, so the extra entries are the only reason
  // to refuse it.
  auto with = [](std::vector<TarEntry> extra) {
    auto entries = install_entries("0.2.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // For the chained links, d/y points to the root of the package. Read as text, y/../.. from
  // inside d is just that root, but followed on disk it goes through d/y first and then climbs two
  // levels above it.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"absolute path", with({{"/tmp/nv-evil", 'f', "x"}})},
      {"dot-dot", with({{"../evil", 'f', "x"}})},
      {"dot-dot inside", with({{"bin/../../evil", 'f', "x"}})},
      {"absolute link", with({{"share/etc", 'l', "/etc"}})},
      {"link climbing out", with({{"share/up", 'l', "../../.."}})},
      // Each link looks harmless alone; followed one after the other they leave the folder.
      {"chained links", with({{"d", 'd', ""}, {"d/y", 'l', ".."}, {"d/x", 'l', "y/../.."}})},
      {"write through a link", with({{"lib", 'l', "share"}, {"lib/planted", 'f', "x"}})},
      {"hard link out", with({{"bin/passwd", 'h', "../../etc/passwd"}})},
      {"named pipe", with({{"bin/pipe", 'p', ""}})},
      {"no program", {{".norvane-install", 'f', ""}, {"share/x", 'f', "x"}}},
      {"no marker", {{"bin/norvane", 'f', program_script("0.2.0"), 0755}}},
  };
  OpenScratch scratch;
  const fs::path install = scratch / "norvane";
  make_install(install, "0.1.5");
  const auto before = snapshot(install);
  // All cases share one install folder, so damage done by one would also show in those after it.
  for (const auto& c : cases) {
    auto r = install_package(make_tar_gz(c.entries), install);
    EXPECT_FALSE(r) << c.what;
    EXPECT_EQ(snapshot(install), before) << c.what;
    EXPECT_TRUE(others_in(scratch.path(), "norvane").empty()) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/nv-evil"));
  // others_in covers the scratch folder itself; this looks one level higher.
  EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "evil"));
}

TEST(InstallPackage, NotAPackageAndNotAnInstallFolderAreRefused) {
  OpenScratch scratch;
  const fs::path install = scratch / "norvane";
  make_install(install, "0.1.5");
  const auto before = snapshot(install);
  std::string good = make_tar_gz(install_entries("0.2.0"));
  for (const std::string& bytes : {std::string("not an archive"), std::string()}) {
    EXPECT_FALSE(install_package(bytes, install));
    EXPECT_EQ(snapshot(install), before);
  }
  // A folder without the marker (a shared prefix, a build tree) is never swapped out.
  const fs::path prefix = scratch / "usr";
  fs::create_directories(prefix / "bin");
  // The program is present and executable, so the missing marker is what sets this folder apart.
  write_text(prefix / "bin/norvane", program_script("0.1.5"), 0755);
  write_text(prefix / "lib/libc.so", "system");
  auto r = install_package(good, prefix);
  ASSERT_FALSE(r);
  EXPECT_NE(error_text(r.error()).find("not an install folder"), std::string::npos) << error_text(r.error());
  EXPECT_EQ(slurp(prefix / "lib/libc.so"), "system");
  // The valid install is left out of the list by name, so usr alone means no working folder
  // remains.
  EXPECT_EQ(others_in(scratch.path(), "norvane"), std::vector<std::string>{"usr"});
}

}  // namespace
}  // namespace nv::updater
