// Time text, ids, rounding and atomic file writes.
#include "core/util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/panic.h"

namespace nv {

// Converts times to text and back, makes random ids, clamps integers at the 64-bit limits and
// reads or writes whole files. The time functions meet at nanoseconds since the epoch: rfc3339_now
// feeds the clock to rfc3339_utc, and parse_rfc3339_nanos goes the other way with the help of
// digits and days_from_civil. read_file is read_regular_file with the path put before the error.
// No function here keeps state between calls, and failures come back as a value, except that
// uuid_v4 panics when it gets no random bytes.
std::string rfc3339_utc(SystemTime t) {
  using namespace std::chrono;
  auto ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t frac = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. Borrowing a
  // second repairs it: -1 ns becomes second -1 and fraction 999,999,999, which prints as
  // 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The coarsest unit that divides the fraction sets the width: 250,000,000 prints .250, while
    // 1,500 needs nine digits, .000001500.
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so that a leap day is the last day of its year and shifts no other
  // month.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, which keeps yoe within
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as month 11; the 153/5 slope gives the days before each
  // month. For 1970-01-01, y is 1969 and doy is 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146,097 is the number of days in 400 years, and 719,468 moves day zero to 1970-01-01: era 4
  // and doe 135,080 give 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. On failure out may hold a
// partial value, so callers must test the result first.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_nanos(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  // The order matters: digits checks its own bounds, and the length test then comes before any
  // direct index, so short text fails without a read past its end.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is accepted for leap seconds and simply counts on, so 23:59:60 equals 00:00:00 of
  // the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table gives February 29 days, so the 29th needs the separate leap year test.
  if (d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  int64_t frac_nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_nanos += (s[pos] - '0') * scale;
      // After nine digits the scale reaches 0, so further digits are accepted but add nothing. For
      // ".25" the sum is 200,000,000 + 50,000,000.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An offset is required; text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
    // gives 7,200 here and ends as 10:00 UTC.
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86'400 +
                       h * 3600 + mi * 60 + sec - offset_secs;
  // Nanoseconds since the epoch reach only the years 1678 to 2262; other dates do not parse.
  int64_t nanos = 0;
  if (__builtin_mul_overflow(secs, 1'000'000'000LL, &nanos) || __builtin_add_overflow(nanos, frac_nanos, &nanos)) {
    return std::nullopt;
  }
  return nanos;
}

std::string rfc3339_now() {
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on until the
  // buffer is full.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant, so
  // that digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

int64_t round_half_away_i64(double x) {
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // handled before the cast.
  if (std::isnan(x)) return 0;
  double r = std::round(x);  // halves away from zero
  // 2^63 is exactly representable; anything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits.
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting a negative b can only overflow upward: 0 minus the smallest value gives the
  // largest.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  // A bare file name has an empty parent, which stands for the current folder.
  auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X's in place, so tmpl names the real temporary file from here on.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return failf("create a temporary file beside {}: {}", path.string(), std::strerror(errno));
  auto cleanup_fail = [&](const char* step) {
    // errno is saved first because close and unlink may overwrite it.
    int e = errno;
    close(fd);
    unlink(tmpl.c_str());
    return failf("{} {}: {}", step, path.string(), std::strerror(e));
  };
  // The final mode is set before any byte is written, so the secret never sits in a wider file.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return cleanup_fail("set the mode of");
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup_fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that after a crash the final name does not point to
  // contents that were never stored.
  if (fsync(fd) != 0) return cleanup_fail("sync");
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return failf("close {}: {}", path.string(), std::strerror(e));
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmpl.c_str());
    return failf("rename into {}: {}", path.string(), std::strerror(e));
  }
  return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The checks use the open descriptor, not the path, so they describe the very file that is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file");
  auto too_large = [&] { return failf("larger than {} MiB", max_bytes >> 20); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    // The size from fstat is only a first guess. A 100-byte file fills the buffer, which grows to
    // 4,096; the next read returns 0 and the text is cut back to 100.
    if (have == out.size()) {
      if (out.size() >= max_bytes + 1) break;
      // The file may have grown since fstat: read on, one byte past the limit at most.
      out.resize(std::min<uint64_t>(std::max<uint64_t>(out.size() * 2, 4096), max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return too_large();
  out.resize(have);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto text = read_regular_file(path, max_bytes);
  if (!text) return failf("{}: {}", path.string(), error_text(text.error()));
  return text;
}

std::optional<std::filesystem::path> home_dir() {
  // An empty or relative HOME is passed over, as the first character must be "/".
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace nv
