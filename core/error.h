// Errors as values: a message and the chain of causes beneath it, outermost first.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace nv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error as the cause of a new outer message ("read {}" around "No such file").
  [[nodiscard]] Error context(std::string outer) const& {
    Error e;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    e.code_ = code_;
    return e;
  }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The messages below the outermost one, nearest cause first.
  std::vector<std::string> causes() const {
    return chain_.empty() ? std::vector<std::string>{} : std::vector<std::string>(chain_.begin() + 1, chain_.end());
  }
  const std::vector<std::string>& chain() const { return chain_; }

  // A component with a closed set of failures may tag its errors with its own enumeration value.
  int code() const { return code_; }
  Error& with_code(int code) {
    code_ = code;
    return *this;
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// The message followed by its causes, joined by ": ".
std::string error_text(const Error& e);

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(fmt::format(f, std::forward<Args>(args)...));
}

// Passes a failure up with the context of the step that failed, in one line:
//   if (!track) return with_context(track, "track {}", index);
// gives "track 3: <the cause chain>". The result must hold an error.
template <class... Args>
tl::unexpected<Error> with_context(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(cause.context(fmt::format(f, std::forward<Args>(args)...)));
}
template <class T, class E, class... Args>
tl::unexpected<Error> with_context(const tl::expected<T, E>& failed, fmt::format_string<Args...> f, Args&&... args) {
  return with_context(static_cast<const Error&>(failed.error()), f, std::forward<Args>(args)...);
}

}  // namespace nv
