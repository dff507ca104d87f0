// Logging set-up: filter directives, the daily log file with its worker thread, and the handler for
// unrecoverable errors (uncaught exceptions in any thread).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "core/json_reader.h"
#include "core/log.h"
#include "core/util.h"

namespace nv::logging {

inline constexpr std::string_view kDefaultFilter = "info,norvane=debug,norvane_transcribe=debug";
inline constexpr const char* kFilterEnvVar = "NORVANE_LOG";
inline constexpr const char* kLogTarget = "norvane_app_lib::logging";
inline constexpr std::string_view kLogFilePrefix = "norvane";
inline constexpr std::string_view kLogFileSuffix = "log";
inline constexpr size_t kMaxLogFiles = 7;
inline constexpr size_t kWriterQueueLines = 8192;

enum class LevelFilter : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// One directive: a bare level (empty target) or "target=level"; a target matches every target that
// begins with it.
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::Off;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> d) : directives_(std::move(d)) {}
  // The directive with the longest matching target decides (a later one wins a tie), then the last
  // bare level; with no directive that applies, only ERROR passes.
  bool enabled(log::Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses a comma-separated list of directives; nullopt when any entry is not a directive.
// The empty text is the empty list.
std::optional<Filter> parse_filter(std::string_view text);
// The filter for the variable's value: its directives when set and valid, else the default list.
Filter filter_from_env_value(const char* value);

// ${XDG_STATE_HOME:-~/.local/state}/app.norvane.desktop/logs; nullopt without a home folder (home_dir).
std::optional<std::filesystem::path> default_log_folder();

// "norvane.2026-03-01.log" for the UTC calendar day of `t`.
std::string log_file_name(SystemTime t);

// A file writer that opens a new file for each UTC day and keeps at most `max_files` log files in
// its folder, deleting the oldest by the date in their names (gaps between days count as age too).
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<SystemTime()>;
  RollingFileSink(std::filesystem::path folder, Clock clock, size_t max_files = kMaxLogFiles);
  ~RollingFileSink() override;
  const std::filesystem::path& folder() const { return folder_; }
  // Opens today's file; false when it cannot be opened.
  bool open_now();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool roll_to(const std::string& name);
  void prune(const std::string& current);
  std::filesystem::path folder_;
  Clock clock_;
  size_t max_files_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

struct Options {
  std::optional<std::string> filter_text;       // the variable's value; nullopt when unset
  std::optional<std::filesystem::path> folder;  // nullopt: no log file
  RollingFileSink::Clock clock;                 // empty: the system clock
};

struct FlushSignal;

// The installed sink: filters, then hands each line to the worker thread.
class LogSink final : public log::Sink {
 public:
  LogSink(Filter filter, std::shared_ptr<spdlog::logger> writer, std::shared_ptr<FlushSignal> flushed)
      : filter_(std::move(filter)), writer_(std::move(writer)), flushed_(std::move(flushed)) {}
  bool enabled(log::Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(log::Level level, std::string_view target, std::string_view message) override;
  // Waits until the worker has written everything queued so far (tests and shutdown only).
  void flush_and_wait();

 private:
  Filter filter_;
  std::shared_ptr<spdlog::logger> writer_;
  std::shared_ptr<FlushSignal> flushed_;
};

// Sets up filtering and the file writer and installs them as the process-wide log sink. Returns the
// sink. The log folder is recorded only when the file writer was set up.
std::shared_ptr<LogSink> init(const Options& options);
// init() from the environment: NORVANE_LOG and the default log folder.
std::shared_ptr<LogSink> init_from_env();
// The recorded log folder (for opening the logs), or nullopt: "no log file".
std::optional<std::filesystem::path> log_folder();

// Text that a page sent, made safe for one log line: control characters (line breaks included) are
// written as escapes such as "\n" or "\u{1b}", invalid UTF-8 as "\u{fffd}", and the text is cut after
// kMaxPageTextChars characters with a note of how many were left out. A page cannot forge lines.
inline constexpr size_t kMaxPageTextChars = 2000;
std::string page_text_for_log(std::string_view text);

// "norvane 0.1.5 starting (release); logs in {folder or "no log file"}".
std::string startup_line();

// The handler for unrecoverable errors: logs "panic at {file}:{line}: panicked at
// {file}:{line}:{column}:\n{message}" at ERROR, reports "app_error" {kind: panic, message} and flushes
// analytics for at most 2 seconds.
struct PanicLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};
void panic_hook(const PanicLocation& where, std::string_view message);
// Reports an exception (a PanicError names its location) through panic_hook.
void report_exception(std::exception_ptr error);

// What panic_hook sends; by default the analytics capture and a 2-second flush. Tests replace it.
using PanicReporter = std::function<void(const Json& properties)>;
void set_panic_reporter(PanicReporter reporter);

// Installs panic_hook for exceptions that escape the main thread or an unguarded thread
// (std::terminate); the process then ends.
void install_panic_handler();

// Runs a thread body; an exception that escapes it is reported through panic_hook and the thread
// ends while the process goes on.
void run_guarded(const std::function<void()>& body) noexcept;
// A thread with a name (at most 15 characters are kept) whose body runs guarded.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace nv::logging
