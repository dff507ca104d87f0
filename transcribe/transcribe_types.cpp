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
  return "Prediction";
}
}  // namespace

std::string TranscribeError::display() const {
  switch (kind) {
    case TranscribeErrorKind::ModelLoad: return fmt::format("model load failed: {}", text);
    case TranscribeErrorKind::Prediction: return fmt::format("prediction failed: {}", text);
    case TranscribeErrorKind::InvalidInput: return fmt::format("bad input: {}", text);
  }
  return text;
}

std::string TranscribeError::debug() const {
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", kind_name(kind), quoted);
}

}  // namespace nv
