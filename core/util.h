// Small helpers shared by every subsystem: time text, random ids, rounding, atomic file writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace nv {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC with the offset "+00:00"; a fraction of 3, 6 or 9 digits only when it is not zero,
// the fewest that show it exactly: 2026-03-01T09:15:02.250+00:00.
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_now();
// An RFC 3339 date-time (offset "Z" or numeric) as nanoseconds since the epoch; nothing when it does not parse.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view s);

// A random UUID v4 in lower-case text, from the system's secure random source.
std::string uuid_v4();

// Rounds halves away from zero to a signed 64-bit integer, saturating at its limits; NaN gives 0.
int64_t round_half_away_i64(double x);

// Saturating signed 64-bit arithmetic.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);

// Writes the whole file through a temporary file in the same folder and a rename, so a reader
// never sees a partial file. The file gets exactly `mode` before its contents are written.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents, unsigned mode = 0644);

// The most a whole-file reader takes of a document (a notes document, a MIDI file, a settings file).
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{64} << 20;

// Reads a whole regular file of at most `max_bytes`. A named pipe, a device or a folder is refused at
// once ("not a regular file"), never waited on; a larger file is refused ("larger than N MiB"). The
// error is the reason alone, for callers that name the file their own way.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// The same with errors "{path}: {reason}".
Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxDocumentBytes);

// The user's home folder: HOME when it is an absolute path, else the password database's entry; none
// when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace nv
