// A reader of safetensors files held in memory: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and data offsets, then the data. Every offset and size is checked
// before anything is read, so a damaged file is an error and never a read out of bounds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nv {

struct SafeTensorInfo {
  std::string dtype;            // "F32", "F16", "I64", ...
  std::vector<uint64_t> shape;
  uint64_t begin = 0;           // byte offsets into the data section, begin <= end
  uint64_t end = 0;
};

// The parsed index of one file. It views the bytes it was parsed from, which must outlive it.
class SafeTensors {
 public:
  // Errors: "file of {} bytes is too short for its header length", "header length {} exceeds the file",
  // "header: {json error}", "tensor `{}`: {what is wrong}", "data section of {} bytes but tensors cover {}".
  static Result<SafeTensors> parse(std::string_view bytes);

  // The tensor's entry, or "tensor `{}` not found".
  Result<const SafeTensorInfo*> info(std::string_view name) const;
  // The tensor's bytes (their length is the product of the shape times the element size).
  std::string_view data(const SafeTensorInfo& t) const {
    return data_.substr(static_cast<size_t>(t.begin), static_cast<size_t>(t.end - t.begin));
  }
  const std::map<std::string, SafeTensorInfo, std::less<>>& tensors() const { return tensors_; }

 private:
  std::string_view data_;
  std::map<std::string, SafeTensorInfo, std::less<>> tensors_;
};

// Bytes per element of a safetensors dtype, 0 for an unknown one.
uint64_t safetensors_dtype_size(std::string_view dtype);

}  // namespace nv
