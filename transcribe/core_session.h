// The core network's onnxruntime session with its mutex; private to the transcription engine.
#pragma once

#include <mutex>

#include <onnxruntime_cxx_api.h>

#include "transcribe/transcriber.h"

namespace nv {

// The one onnxruntime environment of the process.
Ort::Env& ort_env();

struct Transcriber::Session {
  Ort::Session session{nullptr};
  std::mutex mutex;
  bool poisoned = false;  // a holder ended in a failed internal check; guarded by mutex
};

}  // namespace nv
