// Texts of the transcription engines' error.
#include "transcribe/transcribe_types.h"

#include <fmt/format.h>

namespace nv {

namespace {
const char* kind_name(TranscribeErrorKind k) {
  switch (k) {
    case TranscribeErrorKind::ModelLoad: return "ModelLoad";
    case TranscribeErrorKind::Prediction: return "Prediction";
    case TranscribeErrorKind::InvalidInput: return "InvalidInput";
  }
  // Reached only when the stored code is none of the three enumerators, since kind() casts the
  // integer without checking it.
  return "Prediction";
}
}  // namespace

TranscribeError::TranscribeError(TranscribeErrorKind kind, const Error& cause) {
  const char* outer = kind == TranscribeErrorKind::ModelLoad    ? "model load failed"
                      : kind == TranscribeErrorKind::InvalidInput ? "bad input"
                                                                  : "prediction failed";
  // Only the Error base is assigned. The outer text goes on top of the cause's chain, and the code
  // becomes the kind, which kind() later casts back.
  static_cast<Error&>(*this) = cause.context(outer).with_code(static_cast<int>(kind));
}

std::string TranscribeError::debug() const {
  std::string text;
  for (const auto& cause : causes()) {
    if (!text.empty()) text += ": ";
    text += cause;
  }
  std::string quoted;
  // Quotes and backslashes each gain a backslash, so a"b is printed as a\"b within the surrounding
  // quotes.
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", kind_name(kind()), quoted);
}

}  // namespace nv
