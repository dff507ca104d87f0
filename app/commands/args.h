// Taking a command's parameters from a call, one by one in the order the command declares them, with
// the four texts a page sees when a call does not fit: an unmanaged object, a missing key, a raw byte
// payload and a value of the wrong type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/app_handle.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace nv::app {

// "Command {} not found": the shell's answer when invoke_handler declines a name.
std::string command_not_found_text(std::string_view name);
std::string state_not_managed_text(std::string_view field, std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

// The arguments of one call as its command reads them.
class CommandArgs {
 public:
  // `args` is the call's arguments object, none for a raw byte payload.
  CommandArgs(std::string_view command, const std::optional<Json>& args, AppHandle& app)
      : command_(command), args_(args), app_(app) {}

  std::string_view command() const { return command_; }

  // The managed object of type T; `field` names it in the failure ("state", "hub").
  template <class T>
  Result<std::shared_ptr<T>> managed(std::string_view field) const {
    auto object = app_.managed().get<T>();
    if (!object) return fail(state_not_managed_text(field, command_));
    return object;
  }

  // The value under `key`: a missing key, or any key of a byte payload, fails. Null is a value.
  Result<const Json*> value(std::string_view key) const;

  // The value under `key` converted by `reader`; a value that does not convert is "invalid args".
  template <class T, class Reader>
  Result<T> read(std::string_view key, Reader&& reader) const {
    auto v = value(key);
    if (!v) return tl::unexpected(v.error());
    Result<T> converted = reader(**v);
    if (!converted) return fail(invalid_args_text(key, command_, error_text(converted.error())));
    return converted;
  }

  // Text that may be missing or null (none); any other value must be text.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

 private:
  std::string_view command_;
  const std::optional<Json>& args_;
  AppHandle& app_;
};

// Parameter kinds a command declares; each takes its value from the call.
template <class T>
struct Managed {
  using type = std::shared_ptr<T>;
  std::string_view field;
  Result<type> take(const CommandArgs& a) const { return a.template managed<T>(field); }
};

template <class T>
struct Arg {
  using type = T;
  std::string_view key;
  Result<T> (*reader)(const Json&);
  Result<type> take(const CommandArgs& a) const { return a.template read<T>(key, reader); }
};

struct OptionalText {
  using type = std::optional<std::string>;
  std::string_view key;
  Result<type> take(const CommandArgs& a) const { return a.optional_text(key); }
};

inline Arg<std::string> text_arg(std::string_view key) { return {key, read_string}; }
inline Arg<bool> bool_arg(std::string_view key) { return {key, read_bool}; }
inline Arg<double> number_arg(std::string_view key) { return {key, read_f64}; }
// A key number from 0 to 255.
inline Arg<uint8_t> key_arg(std::string_view key) { return {key, read_u8}; }

// Takes every parameter in order; the first failure is the answer and the later ones are not read.
template <class... P>
Result<std::tuple<typename P::type...>> take_params(const CommandArgs& a, const P&... params) {
  std::optional<Error> failure;
  auto one = [&](const auto& p) {
    using V = typename std::decay_t<decltype(p)>::type;
    std::optional<V> out;
    if (failure) return out;
    auto taken = p.take(a);
    if (taken)
      out.emplace(std::move(*taken));
    else
      failure = taken.error();
    return out;
  };
  (void)one;  // unused for a command without parameters
  // A braced list is evaluated left to right, so the parameters are taken in their declared order.
  std::tuple<std::optional<typename P::type>...> taken{one(params)...};
  if (failure) return tl::unexpected(*failure);
  return std::apply([](auto&&... v) { return std::tuple<typename P::type...>(std::move(*v)...); }, std::move(taken));
}

}  // namespace nv::app
