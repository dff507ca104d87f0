// Logging set-up: the directive filter, the daily rolling file behind spdlog's asynchronous logger
// (its worker thread is the writer thread), and the handler for unrecoverable errors.
#include "app/logging.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/periodic_worker.h>
#include <spdlog/pattern_formatter.h>

#include "app/telemetry/capture.h"
#include "core/json_reader.h"
#include "core/util.h"
#include "config/build_settings.h"
#include "core/panic.h"
#include "core/text.h"

namespace nv::logging {

// Counts completed flushes so a caller can wait until the worker has written what it queued.
struct FlushSignal {
  // Guards count; changed is notified after each increment.
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
  std::shared_ptr<void> pool;  // keeps the writer's worker alive as long as its sink
};

namespace {

constexpr double kPanicFlushSeconds = 2.0;
constexpr std::chrono::seconds kFlushInterval{1};

// Turns the order round so that a more severe level has a lower rank. Filter::enabled compares
// this with a LevelFilter number, so that enum must count the same way, with Off below Error.
int level_rank(log::Level level) { return 5 - static_cast<int>(level); }  // Error 1 .. Trace 5

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string t(text);
  // Going through unsigned char keeps tolower defined for bytes above 127.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "off") return LevelFilter::Off;
  if (t == "error") return LevelFilter::Error;
  if (t == "warn") return LevelFilter::Warn;
  if (t == "info") return LevelFilter::Info;
  if (t == "debug") return LevelFilter::Debug;
  if (t == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

// The empty check makes a directive such as "=info" invalid instead of turning it into a bare
// level.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

const char* level_text(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return "INFO";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Error:
      return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum spdlog_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return spdlog::level::trace;
    case log::Level::Debug:
      return spdlog::level::debug;
    case log::Level::Info:
      return spdlog::level::info;
    case log::Level::Warn:
      return spdlog::level::warn;
    case log::Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// State shared by the whole process; the mutex guards the other three members.
struct Installed {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  // The worker's thread pool lives as long as the process (the async logger only holds a weak
  // reference to it).
  std::shared_ptr<spdlog::details::thread_pool> pool;
  // Asks the writer to flush once a second, so a line reaches the file at most about a second after
  // it was written (ERROR lines are flushed at once).
  std::unique_ptr<spdlog::details::periodic_worker> flusher;
};

Installed& installed() {
  static Installed* state = new Installed();  // never destroyed: other threads may log at exit
  return *state;
}

// Must be held for each use of reporter_slot.
std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}
PanicReporter& reporter_slot() {
  static PanicReporter r;
  return r;
}

// The analytics side only tries its locks, so a failing thread that holds one cannot hang here.
void default_report(const Json& properties) {
  // Needs a string under "message", which panic_hook puts there before it reports.
  telemetry::report_panic(properties["message"].get<std::string>(), kPanicFlushSeconds);
}

}  // namespace

// The directive with the longest matching prefix decides, and a bare level serves when none
// matches. With "info,app=warn,app::db=trace", target "app::db::x" gets trace, "app::ui" gets warn
// and "core" gets info. The match is on plain text, so "app" also covers "apple".
bool Filter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const Directive& d : directives_) {
    if (d.target.empty()) {
      // A later bare level replaces an earlier one; the >= below does the same for targets of
      // equal length.
      bare = &d;
    } else if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  const Directive* decides = best ? best : bare;
  // With no directive to decide, errors alone get through.
  int allowed = decides ? static_cast<int>(decides->level) : static_cast<int>(LevelFilter::Error);
  return level_rank(level) <= allowed;
}

// One bad part rejects the whole text, while blank parts are skipped. "info, app::db=trace" gives
// a bare info and trace for "app::db"; a blank text gives a filter without directives.
std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  size_t start = 0;
  // The equal case is a text ending in a comma: start then lies at the end, the last part is empty
  // and the loop breaks.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!part.empty()) {
      // Splits at the first equals sign, so "a=b=info" leaves "b=info" as the level and is
      // rejected.
      if (auto eq = part.find('='); eq != std::string_view::npos) {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        out.push_back({std::string(target), *level});
      } else {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Filter(std::move(out));
}

Filter filter_from_env_value(const char* value) {
  if (value) {
    // A value that is set but blank does parse, so it gives a filter for errors alone and not the
    // default.
    if (auto f = parse_filter(value)) return *f;
  }
  // Dereferenced without a check, so kDefaultFilter must stay a text that parse_filter accepts.
  return *parse_filter(kDefaultFilter);
}

std::optional<std::filesystem::path> default_log_folder() {
  std::filesystem::path base;
  // A relative path in the variable is passed over, and the home folder is used as if it were
  // unset.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / settings::kBundleId / "logs";
}

std::string log_file_name(SystemTime t) {
  // floor rounds towards the earlier second even for times before 1970, where a plain cast would
  // round towards zero.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The name uses the UTC day, as the time stamps in the lines do, so the file changes at midnight
  // UTC. gmtime_r fills the caller's struct and is free of the shared buffer of gmtime.
  gmtime_r(&tt, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", kLogFilePrefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     kLogFileSuffix);
}

// Opens nothing yet; that is left to open_now or to the first line written.
RollingFileSink::RollingFileSink(std::filesystem::path folder, Clock clock, size_t max_files)
    : folder_(std::move(folder)), clock_(std::move(clock)), max_files_(max_files) {
  if (!clock_) clock_ = [] { return SystemTime(std::chrono::system_clock::now()); };
}

RollingFileSink::~RollingFileSink() {
  if (file_) std::fclose(file_);
}

bool RollingFileSink::open_now() {
  // roll_to changes the file and its name and needs this lock. On the path through sink_it_,
  // spdlog's base sink already holds it.
  std::lock_guard lock(mutex_);
  return roll_to(log_file_name(clock_()));
}

bool RollingFileSink::roll_to(const std::string& name) {
  // Appending keeps the lines of earlier runs on the same day, and "e" closes the file in programs
  // started from this process. The old file is closed after this succeeds, so a failure leaves it
  // in use.
  std::FILE* f = std::fopen((folder_ / name).c_str(), "ae");
  if (!f) return false;
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = name;
  prune(name);
  return true;
}

// Deletes the oldest log files beyond max_files_. Names that don't have the exact shape are not
// touched, so other files in the folder stay.
void RollingFileSink::prune(const std::string& current) {
  // norvane.YYYY-MM-DD.log
  auto is_log_name = [](const std::string& n) {
    // 22 is 8 for "norvane.", 10 for the date and 4 for ".log". The date fills positions 8 to 17,
    // which puts its dashes at 12 and 15.
    if (n.size() != 22 || !n.starts_with("norvane.") || !n.ends_with(".log")) return false;
    for (size_t i = 8; i < 18; ++i) {
      bool dash = i == 12 || i == 15;
      if (dash ? n[i] != '-' : !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    }
    return true;
  };
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that can't be opened yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::string n = entry.path().filename().string();
    if (is_log_name(n) && entry.is_regular_file(ec)) names.push_back(n);
  }
  // The date in the name orders the files; newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  // With max_files_ at 3 and the 5th as the current day, the files of the 4th and 3rd stay and
  // that of the 2nd goes. A limit of 0 or 1 leaves the current file alone.
  size_t kept = 1;  // the current file always stays
  for (const auto& n : names) {
    if (n == current) continue;
    if (kept < max_files_) {
      ++kept;
      continue;
    }
    // A failed removal is ignored; the file is considered again at the next roll.
    std::filesystem::remove(folder_ / n, ec);
  }
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The clock is read when the line is written, not when it was logged, so a line queued just
  // before midnight may land in the next day's file.
  std::string name = log_file_name(clock_());
  // If the new day's file can't be opened, lines go on into the old one. current_name_ is then
  // unchanged, so the next line tries again.
  if (name != current_name_ && !roll_to(name) && !file_) return;
  if (!file_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // The text may stay in the stdio buffer until flush_ runs.
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
}

void RollingFileSink::flush_() {
  if (file_) std::fflush(file_);
}

namespace {
// Wraps the file sink to signal each completed flush.
class SignallingSink final : public spdlog::sinks::sink {
 public:
  SignallingSink(std::shared_ptr<RollingFileSink> inner, std::shared_ptr<FlushSignal> signal)
      : inner_(std::move(inner)), signal_(std::move(signal)) {}
  void log(const spdlog::details::log_msg& msg) override { inner_->log(msg); }
  void flush() override {
    // The file is flushed before the count goes up, so a woken waiter finds that flush already
    // done.
    inner_->flush();
    std::lock_guard lock(signal_->mutex);
    ++signal_->count;
    signal_->changed.notify_all();
  }
  void set_pattern(const std::string& p) override { inner_->set_pattern(p); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  std::shared_ptr<RollingFileSink> inner_;
  std::shared_ptr<FlushSignal> signal_;
};

}  // namespace

void LogSink::write(log::Level level, std::string_view target, std::string_view message) {
  if (!writer_) return;  // no log file: filtered, then discarded
  // The level is padded to five places to line up the columns, as in " INFO" and "ERROR". The
  // message is passed as an argument, so braces in it are printed as they are.
  writer_->log(spdlog_level(level), "{:>5} {}: {}", level_text(level), target, message);
}

void LogSink::flush_and_wait() {
  if (!writer_ || !flushed_) return;
  auto& signal = flushed_;
  std::unique_lock lock(signal->mutex);
  // The count is taken before the flush is queued; a quick worker could otherwise finish first,
  // and the wait would miss it.
  uint64_t before = signal->count;
  // Released while queuing, since the worker needs this mutex to count its flush.
  lock.unlock();
  try {
    writer_->flush();
  } catch (...) {
    // Swallowed because this runs while the process is quitting or reporting a failure.
    return;
  }
  lock.lock();
  // The condition also covers a flush that ended before the wait began. After two seconds the call
  // returns without the flush confirmed.
  signal->changed.wait_for(lock, std::chrono::seconds(2), [&] { return signal->count > before; });
}

// Failing to get a folder or file is not fatal: writer stays null, and the sink installed at the
// end discards its lines.
std::shared_ptr<LogSink> init(const Options& options) {
  Filter filter = options.filter_text ? filter_from_env_value(options.filter_text->c_str()) : filter_from_env_value(nullptr);
  std::shared_ptr<spdlog::logger> writer;
  std::shared_ptr<FlushSignal> signal_holder;
  std::optional<std::filesystem::path> folder;
  if (options.folder) {
    std::error_code ec;
    std::filesystem::create_directories(*options.folder, ec);  // mode 0777 before the umask
    // This test decides, not the error from the creation above, so a folder that already exists is
    // fine.
    if (std::filesystem::is_directory(*options.folder, ec)) {
      auto file = std::make_shared<RollingFileSink>(*options.folder, options.clock);
      if (file->open_now()) {
        // A single worker keeps the lines in the order they were queued.
        auto pool = std::make_shared<spdlog::details::thread_pool>(kWriterQueueLines, 1);
        signal_holder = std::make_shared<FlushSignal>();
        signal_holder->pool = pool;
        auto sink = std::make_shared<SignallingSink>(file, signal_holder);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                       spdlog::pattern_time_type::utc, "\n"));
        // A full queue drops the oldest lines rather than block the caller.
        writer = std::make_shared<spdlog::async_logger>("norvane", sink, pool,
                                                        spdlog::async_overflow_policy::overrun_oldest);
        // Filter chooses what is logged; spdlog's own default level would drop debug and trace
        // lines here.
        writer->set_level(spdlog::level::trace);
        writer->flush_on(spdlog::level::err);
        folder = *options.folder;
        // Released at the end of this block, before the same mutex is locked again below; holding
        // it until then would deadlock.
        std::lock_guard lock(installed().mutex);
        installed().pool = pool;
        installed().flusher = std::make_unique<spdlog::details::periodic_worker>(
            [w = std::weak_ptr<spdlog::logger>(writer)] {
              if (auto l = w.lock()) l->flush();
            },
            kFlushInterval);
      }
    }
  }
  {
    std::lock_guard lock(installed().mutex);
    // Also runs without a log file, so a folder left by an earlier call is cleared.
    installed().folder = folder;
  }
  auto sink = std::make_shared<LogSink>(std::move(filter), std::move(writer), std::move(signal_holder));
  // Made visible last, when the writer and the flush signal are in place.
  log::set_sink(sink);
  return sink;
}

std::shared_ptr<LogSink> init_from_env() {
  Options o;
  if (const char* v = std::getenv(kFilterEnvVar)) o.filter_text = v;
  o.folder = default_log_folder();
  return init(o);
}

std::optional<std::filesystem::path> log_folder() {
  std::lock_guard lock(installed().mutex);
  return installed().folder;
}

// Escapes control characters and malformed bytes so that the text stays on one log line, and cuts
// it after kMaxPageTextChars characters.
std::string page_text_for_log(std::string_view text) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < kMaxPageTextChars) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4. A stray
    // continuation byte such as 0x80 gives 0 and counts as malformed.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is malformed too, which keeps the loop below from
    // reading past the end.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += "\\u{fffd}";
      // Skips one byte, so reading picks up again at the very next one: byte 0xFF followed by "a"
      // gives the escape and then "a".
      ++i;
    } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\u{{{:x}}}", c);
      }
      ++i;
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F)
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // In this range the second byte equals the code point (C2 85 is U+0085), which is why it
      // alone was printed.
      i += 2;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
    // Counts characters of the input, so escapes can make the output longer than the limit.
    ++chars;
  }
  // The rest is given in bytes, since its characters were not counted.
  if (i < text.size()) out += fmt::format("\u2026 ({} more bytes)", text.size() - i);
  return out;
}

std::string startup_line() {
  // Known once init has run; before that the line says "no log file".
  auto folder = log_folder();
  return fmt::format("norvane {} starting ({}); logs in {}", settings::kVersion, settings::kProfile,
                     folder ? folder->string() : std::string("no log file"));
}

void set_panic_reporter(PanicReporter reporter) {
  std::lock_guard lock(reporter_mutex());
  // An empty reporter brings back default_report.
  reporter_slot() = std::move(reporter);
}

void panic_hook(const PanicLocation& where, std::string_view message) {
  std::string location = fmt::format("{}:{}", where.file, where.line);
  std::string description = fmt::format("panicked at {}:{}:{}", where.file, where.line, where.column);
  if (!message.empty()) description += fmt::format(":\n{}", message);
  log::error(kLogTarget, "panic at {}: {}", location, description);
  Json properties = Json::object();
  properties["kind"] = "panic";
  properties["message"] = location + ": " + description;
  PanicReporter report;
  {
    std::lock_guard lock(reporter_mutex());
    // Copied under the lock and called outside it, so a reporter may call set_panic_reporter
    // without a deadlock.
    report = reporter_slot();
  }
  if (report)
    report(properties);
  else
    default_report(properties);
  // The line should reach the file even when the process ends right after this.
  if (auto s = std::dynamic_pointer_cast<LogSink>(log::sink())) s->flush_and_wait();
}

void report_exception(std::exception_ptr error) {
  PanicLocation where{"<unknown>", 0, 0};
  std::string message;
  try {
    if (error) std::rethrow_exception(error);
    message = "terminate called without an active exception";
  } catch (const PanicError& e) {
    where = {e.where().file_name(), e.where().line(), e.where().column()};
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  panic_hook(where, message);
}

void install_panic_handler() {
  std::set_terminate([] {
    static std::atomic<bool> entered{false};
    // A second entry, for instance from a failure while reporting, skips the report and goes
    // straight to abort. A terminate handler must not return.
    if (!entered.exchange(true)) report_exception(std::current_exception());
    std::abort();
  });
}

// After a report the caller carries on, so an exception ends the body but not the process. One
// thrown by the reporting itself ends in terminate, because of noexcept.
void run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    report_exception(std::current_exception());
  }
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  // The thread owns its name and body, so the caller's copies may go. The caller must join or
  // detach the result, as destroying a joinable thread terminates the process.
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux allows 15 characters plus the closing NUL and refuses a longer name outright, so it is
    // cut here.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_guarded(body);
  });
}

}  // namespace nv::logging
