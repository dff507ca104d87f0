// Time text, rounding, ids, atomic writes and error chains.
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/util.h"

namespace nv {
namespace {

// Builds a time from whole seconds since 1970 and the nanoseconds within that second.
SystemTime at(int64_t secs, int64_t nanos) {
  return SystemTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// 250'000'000 ns fits in three digits (.250), 1'000 ns is one microsecond and needs six (.000001),
// and 123'456'789 ns needs all nine. The offset is written +00:00, not Z.
TEST(Rfc3339, FractionOnlyWhenNotZeroWithFewestOfThreeSixOrNineDigits) {
  struct Case {
    int64_t secs, nanos;
    const char* text;
  } cases[] = {
      {1772356502, 0, "2026-03-01T09:15:02+00:00"},
      {1772356502, 250'000'000, "2026-03-01T09:15:02.250+00:00"},
      {1772356502, 1'000, "2026-03-01T09:15:02.000001+00:00"},
      {1772356502, 123'456'789, "2026-03-01T09:15:02.123456789+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(c.secs, c.nanos)), c.text);
}

TEST(Rfc3339, ParsesOffsetsAndRefusesWhatItCannotHold) {
  EXPECT_EQ(parse_rfc3339_nanos("2026-03-01T09:15:02.25Z"), 1772356502'250'000'000LL);
  // 10:15:02 at +01:00 is 09:15:02 UTC, the same second as above.
  EXPECT_EQ(parse_rfc3339_nanos("2026-03-01T10:15:02+01:00"), 1772356502'000'000'000LL);
  // Nanoseconds in 64 bits reach from 1677 to 2262, so the years 1013 and 9999 are refused. The
  // others have a day that does not exist, no time, no offset, or text after the offset.
  for (const char* bad : {"1013-12-01T10:00:00Z", "9999-12-31T23:59:59Z", "2026-02-30T00:00:00Z", "2026-03-01",
                          "2026-03-01T09:15:02", "2026-03-01T09:15:02Zx"}) {
    EXPECT_EQ(parse_rfc3339_nanos(bad), std::nullopt) << bad;
  }
}

// 9223372036854775807.0 is stored as 2^63, one more than INT64_MAX, so it must saturate;
// converting it directly would be undefined. NaN gives 0.
TEST(Rounding, HalvesAwayFromZeroAndSaturates) {
  struct Case {
    double in;
    int64_t out;
  } cases[] = {{0.5, 1},   {-0.5, -1}, {1.4999, 1}, {2.5, 3}, {-2.5, -3},
               {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {9223372036854775807.0, INT64_MAX},
               {std::numeric_limits<double>::infinity(), INT64_MAX}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_away_i64(c.in), c.out) << c.in;
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  EXPECT_EQ(sat_add(-5, 3), -2);
}

TEST(Uuid, IsVersionFourAndUnique) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 200 means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AtomicWrite, ReplacesWholeFileWithItsModeAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("nv-atomic-" + uuid_v4());
  std::filesystem::create_directories(dir);
  auto file = dir / "token";
  ASSERT_TRUE(write_file_atomic(file, "first", 0600));
  ASSERT_TRUE(write_file_atomic(file, "second", 0600));
  EXPECT_EQ(*read_file(file), "second");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // One entry means only "token" is left; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  // The folder "missing" does not exist, and the write must fail rather than create it.
  auto bad = write_file_atomic(dir / "missing" / "x", "y");
  EXPECT_FALSE(bad);
  std::filesystem::remove_all(dir);
}

TEST(ErrorChain, TextJoinsMessageAndCausesWithColons) {
  // Each context() becomes the new message and pushes the earlier one down to the causes, so those
  // run from the outermost to the root.
  Error e = Error("No such file").context("read a.wav").context("decode");
  EXPECT_EQ(error_text(e), "decode: read a.wav: No such file");
  EXPECT_EQ(e.message(), "decode");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"read a.wav", "No such file"}));
}

}  // namespace
}  // namespace nv
