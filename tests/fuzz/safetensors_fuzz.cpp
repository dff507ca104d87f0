// Fuzzes the safetensors reader: any bytes parse or fail with a message, and every tensor that parses
// reads within its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transcribe/safetensors.h"
#include "transcribe/transcriber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto st = nv::SafeTensors::parse(bytes);
  if (!st) return 0;
  for (const auto& [name, info] : st->tensors()) {
    auto t = nv::read_aux_tensor(*st, name);
    if (t && info.dtype == "F32" && t->values.size() * 4 != st->data(info).size()) __builtin_trap();
  }
  return 0;
}
