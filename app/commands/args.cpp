// The texts of argument failures and the reading of one argument.
#include "app/commands/args.h"

#include <fmt/format.h>

namespace nv::app {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The pointer leads into the arguments the call owns, so it is valid only as long as they are;
// callers convert or copy the value. The byte-payload check comes first because args_ must hold
// something before it can be dereferenced.
Result<const Json*> CommandArgs::value(std::string_view key) const {
  if (!args_) return fail(bytes_payload_text(command_, key));
  // Anything but an object holds no keys at all.
  if (!args_->is_object()) return fail(missing_key_text(command_, key));
  auto it = args_->find(key);
  if (it == args_->end()) return fail(missing_key_text(command_, key));
  return &*it;
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  // Only a call that has arguments can leave the key out: `{}` and a non-object both give none
  // here. A byte payload skips this line on purpose, so that value() below fails with the bytes
  // text instead of passing for a missing filter.
  if (args_ && (!args_->is_object() || !args_->contains(key))) return std::optional<std::string>();
  auto v = value(key);
  if (!v) return tl::unexpected(v.error());
  // value() counts null as present, so it has to become none before read_string, which is left to
  // judge every other value.
  if ((*v)->is_null()) return std::optional<std::string>();
  auto text = read_string(**v);
  if (!text) return fail(invalid_args_text(key, command_, error_text(text.error())));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace nv::app
