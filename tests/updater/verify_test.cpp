// Versions, minisign signatures made by the real minisign, and the feed document.
#include <gtest/gtest.h>

#include "app/updater/feed.h"
#include "app/updater/minisign.h"
#include "app/updater/package.h"
#include "app/updater/semver.h"
#include "tests/updater/update_fixture.h"

namespace nv::updater {
namespace {

using nv::testing::MinisignKeys;
using nv::testing::OpenScratch;

// The accepted versions cover a hyphen inside a pre-release identifier and build metadata with and
// without a pre-release.
TEST(SemVer, ParsesOnlyStrictVersions) {
  for (const char* good : {"0.1.5", "1.0.0-rc.1", "1.0.0-alpha-1.x+build.7", "10.20.30+meta"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // Among these are leading zeros in a number and in a numeric identifier, empty identifiers, a
  // leading "v" or space, and a number too large for 64 bits, which must be refused rather than
  // wrap round.
  for (const char* bad : {"", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
                          " 1.0.0", "1.0.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// Neighbours are compared in both directions, so an order that calls both newer fails too. The
// chain holds the places where comparing text goes wrong: beta.2 is below beta.11 and 0.1.5 below
// 0.1.10 because numbers count as numbers, alpha.1 is below alpha.beta because numeric identifiers
// rank lowest, and a release is above its own candidates.
TEST(SemVer, OrdersByPrecedence) {
  // Each is below the next.
  const char* chain[] = {"0.1.4",       "0.1.5-alpha",   "0.1.5-alpha.1", "0.1.5-alpha.beta", "0.1.5-beta.2",
                         "0.1.5-beta.11", "0.1.5-rc.1", "0.1.5",         "0.1.10",           "0.2.0",
                         "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(is_newer_version(chain[i + 1], chain[i])) << chain[i + 1] << " > " << chain[i];
    EXPECT_FALSE(is_newer_version(chain[i], chain[i + 1])) << chain[i] << " < " << chain[i + 1];
  }
  EXPECT_FALSE(is_newer_version("0.1.5+build.2", "0.1.5"));  // build metadata does not count
  EXPECT_FALSE(is_newer_version("0.1.5", "0.1.5"));
  // A version that cannot be parsed is not newer than anything, so it is not offered as an update.
  EXPECT_FALSE(is_newer_version("garbage", "0.1.5"));
}

// The keys are made once for the whole suite, as each pair costs a run of minisign. The tests may
// share them because signing writes every package to a new numbered file.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the key files are written into it.
    scratch_ = new OpenScratch;
    keys_ = new MinisignKeys(MinisignKeys::make(scratch_->path(), "release"));
    other_ = new MinisignKeys(MinisignKeys::make(scratch_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete scratch_;
  }
  // `value()` throws if the key does not decode, so a broken key ends the test instead of passing
  // for a refused signature.
  MinisignPublicKey key() const { return decode_minisign_public_key(keys_->public_base64).value(); }

  static OpenScratch* scratch_;
  static MinisignKeys* keys_;
  static MinisignKeys* other_;
};
OpenScratch* Signatures::scratch_ = nullptr;
MinisignKeys* Signatures::keys_ = nullptr;
MinisignKeys* Signatures::other_ = nullptr;

TEST_F(Signatures, TheKeySettingIsTheBase64OfTheKeyFile) {
  // 152 characters are 38 groups of four, which stand for 112 to 114 bytes: the whole two-line key
  // file with its comment, not just the key line.
  EXPECT_EQ(keys_->public_base64.size(), 152u);
  EXPECT_TRUE(decode_minisign_public_key(keys_->public_base64));
  EXPECT_TRUE(parse_minisign_public_key(nv::testing::slurp(keys_->public_file)));
  // The last one is valid Base64 but decodes to text that is no key file, so decoding alone must
  // not be enough.
  for (const std::string& bad : {std::string(), std::string("not base64!"), MinisignKeys::base64_of("hello\n")}) {
    EXPECT_FALSE(decode_minisign_public_key(bad)) << bad;
  }
}

TEST_F(Signatures, PrehashedAndLegacySignaturesVerifyAndGiveTheTrustedComment) {
  const std::string package = "package bytes\x01\x02";
  // The legacy form signs the package itself and the other form signs a hash of it, so
  // verification has to tell them apart from the signature file.
  for (bool legacy : {false, true}) {
    std::string sig = keys_->sign(scratch_->path(), package, "timestamp:1 file:p.tar.gz version:0.2.0", legacy);
    auto comment = verify_minisign(package, sig, key());
    ASSERT_TRUE(comment) << error_text(comment.error());
    EXPECT_EQ(*comment, "timestamp:1 file:p.tar.gz version:0.2.0");
    EXPECT_EQ(trusted_comment_version(*comment), "0.2.0");
  }
}

TEST_F(Signatures, AnythingChangedFailsVerification) {
  const std::string package = "the real package";
  const std::string sig = keys_->sign(scratch_->path(), package, "version:0.2.0");
  // Splits the signature file into its lines: the untrusted comment, the signature of the package,
  // the trusted comment, and the signature that covers the trusted comment.
  auto lines = [&] {
    std::vector<std::string> out;
    std::stringstream ss(sig);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }();
  // The lines are used by index below, so a file of another shape must stop the test here.
  ASSERT_EQ(lines.size(), 4u);
  // Only the comment changes, and the package still matches its own signature. Verification must
  // check the last line too, or anyone could give an old package a new version.
  const std::string forged_comment = lines[0] + "\n" + lines[1] + "\ntrusted comment: version:9.9.9\n" + lines[3];
  struct Case {
    const char* what;
    std::string message, signature;
  } cases[] = {
      {"changed package", "the real packagf", sig},
      {"other key", package, other_->sign(scratch_->path(), package, "version:0.2.0")},
      {"changed trusted comment", package, forged_comment},
      {"not a signature", package, "hello"},
      {"empty", package, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_minisign(c.message, c.signature, key())) << c.what;
}

// Three things have to hold: the signature verifies, its trusted comment names exactly the feed's
// version, and that version is newer than the running one. The signatures here are all good, so
// the refusals come from the other two. For 0.1.4 offered as 0.1.4 the names agree, but it is
// older than 0.1.5; 0.2.0-rc.1 is newer than 0.1.5 but is not 0.2.0. The tabs in the first case
// show that fields need not be separated by spaces.
TEST_F(Signatures, APackageInstallsOnlyForTheVersionItsSignatureNamesAndOnlyWhenNewer) {
  const std::string package = "bytes";
  struct Case {
    std::string comment, feed_version, running;
    bool ok;
  } cases[] = {
      {"timestamp:1\tfile:x\tversion:0.2.0", "0.2.0", "0.1.5", true},
      {"version:0.1.4", "0.2.0", "0.1.5", false},  // an old package offered as new
      {"version:0.1.5", "0.1.5", "0.1.5", false},  // the running version again
      {"version:0.1.4", "0.1.4", "0.1.5", false},  // a downgrade
      {"timestamp:1 file:x", "0.2.0", "0.1.5", false},  // no version named
      {"version:0.2.0-rc.1", "0.2.0", "0.1.5", false},
  };
  for (const auto& c : cases) {
    auto r = verify_package(package, keys_->sign(scratch_->path(), package, c.comment), key(), c.feed_version,
                            c.running);
    EXPECT_EQ(r.has_value(), c.ok) << c.comment << " / " << c.feed_version << (r ? "" : ": " + error_text(r.error()));
  }
}

// The entry for the other platform has different values, so picking the wrong one would show.
TEST(Feed, ReadsThisPlatformsEntry) {
  auto r = parse_feed(R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00+01:00",
    "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},"darwin-aarch64":{"url":"x","signature":"y"}}})");
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->version, "0.2.0");
  EXPECT_EQ(r->notes, "n");
  EXPECT_EQ(r->url, "https://h/p.tar.gz");
  EXPECT_EQ(r->signature, "c2ln");
  // The notes and the date may be missing.
  EXPECT_TRUE(parse_feed(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"));
}

// Each document lacks or spoils one thing the updater needs. In the last one "version" appears
// twice; a parser that keeps one of the two silently would leave it open which version is offered.
TEST(Feed, RefusesDocumentsItCannotTrustToMean) {
  const char* bad[] = {
      "not json",
      R"([])",
      R"({"version":"0.2","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0","pub_date":"yesterday","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
      R"({"version":"0.2.0"})",
      R"({"version":"0.2.0","version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_feed(text)) << text;
}

}  // namespace
}  // namespace nv::updater
