// Validating safetensors reader.
#include "transcribe/safetensors.h"

#include <algorithm>
#include <cstring>

#include "core/json_reader.h"

namespace nv {

namespace {
// Parses a safetensors image into an index of named byte ranges without copying the tensor data.
// SafeTensors::parse reads the length prefix and the JSON header, checks each entry by itself, and
// last checks that the ranges together cover the data section. Later checks build on earlier ones,
// so their order matters. data() slices on the strength of these checks.
constexpr uint64_t kMaxHeaderBytes = 100'000'000;  // the format's own limit on the JSON header

// True on overflow, with out then holding the wrapped product, so callers leave at once. out may
// be the same variable as a, as with the running count.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
}  // namespace

uint64_t safetensors_dtype_size(std::string_view dtype) {
  if (dtype == "BOOL" || dtype == "U8" || dtype == "I8" || dtype == "F8_E5M2" || dtype == "F8_E4M3") return 1;
  if (dtype == "I16" || dtype == "U16" || dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "I32" || dtype == "U32" || dtype == "F32") return 4;
  if (dtype == "I64" || dtype == "U64" || dtype == "F64") return 8;
  return 0;
}

Result<SafeTensors> SafeTensors::parse(std::string_view bytes) {
  if (bytes.size() < 8) return failf("file of {} bytes is too short for its header length", bytes.size());
  uint64_t header_len = 0;
  // Little-endian, so the highest byte is shifted in first: hex bytes 10 01 and six zeros give
  // 0x110 = 272. The unsigned cast keeps bytes of 0x80 and above from sign-extending.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  if (header_len > kMaxHeaderBytes) return failf("header length {} exceeds the limit of {} bytes", header_len, kMaxHeaderBytes);
  // The subtraction cannot wrap, as the size is at least 8 by now.
  if (header_len > bytes.size() - 8) return failf("header length {} exceeds the file of {} bytes", header_len, bytes.size());

  auto header = parse_json_strict(bytes.substr(8, static_cast<size_t>(header_len)));
  if (!header) return with_context(header, "header");
  if (!header->is_object()) return fail("header: not a JSON object");

  SafeTensors st;
  st.data_ = bytes.substr(8 + static_cast<size_t>(header_len));
  const uint64_t data_len = st.data_.size();
  for (auto it = header->begin(); it != header->end(); ++it) {
    const std::string& name = it.key();
    if (name == "__metadata__") continue;  // free-form text pairs, not a tensor
    const Json& v = it.value();
    auto bad = [&](std::string_view what) { return failf("tensor `{}`: {}", name, what); };
    if (!v.is_object()) return bad("entry is not an object");
    SafeTensorInfo t;
    auto dtype = v.find("dtype");
    if (dtype == v.end() || !dtype->is_string()) return bad("missing dtype");
    t.dtype = dtype->get<std::string>();
    uint64_t elem = safetensors_dtype_size(t.dtype);
    if (elem == 0) return bad(fmt::format("unknown dtype {}", t.dtype));
    auto shape = v.find("shape");
    if (shape == v.end() || !shape->is_array()) return bad("missing shape");
    // Starting at 1 makes an empty shape a scalar of one element, while a dimension of 0 makes the
    // tensor empty. Shape [2, 3] of F32 gives 6 elements and 24 bytes.
    uint64_t count = 1;
    for (const Json& d : *shape) {
      if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0)) return bad("shape holds a value that is not a size");
      uint64_t dim = d.get<uint64_t>();
      t.shape.push_back(dim);
      if (mul_overflows(count, dim, count)) return bad("shape overflows");
    }
    uint64_t bytes_needed = 0;
    if (mul_overflows(count, elem, bytes_needed)) return bad("shape overflows");
    auto offs = v.find("data_offsets");
    if (offs == v.end() || !offs->is_array() || offs->size() != 2) return bad("data_offsets is not a pair");
    for (const Json& o : *offs) {
      if (!o.is_number_unsigned() && !(o.is_number_integer() && o.get<int64_t>() >= 0)) return bad("data_offsets holds a value that is not an offset");
    }
    t.begin = (*offs)[0].get<uint64_t>();
    t.end = (*offs)[1].get<uint64_t>();
    // Must come before the length comparison, where reversed unsigned offsets would wrap.
    if (t.begin > t.end) return bad(fmt::format("data offsets [{}, {}] are reversed", t.begin, t.end));
    if (t.end > data_len) return bad(fmt::format("data offsets [{}, {}] exceed the data section of {} bytes", t.begin, t.end, data_len));
    if (t.end - t.begin != bytes_needed) {
      return bad(fmt::format("{} bytes of data but shape and dtype need {}", t.end - t.begin, bytes_needed));
    }
    st.tensors_.emplace(name, std::move(t));
  }

  // The tensors tile the data section in offset order, without gaps or overlaps.
  std::vector<const std::pair<const std::string, SafeTensorInfo>*> order;
  for (const auto& e : st.tensors_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    // Equal starts sort by end, which puts an empty tensor before its neighbour: [8, 8] then [8,
    // 16] passes, while the other order would leave pos at 16 and refuse [8, 8].
    return a->second.begin != b->second.begin ? a->second.begin < b->second.begin : a->second.end < b->second.end;
  });
  uint64_t pos = 0;
  for (auto* e : order) {
    if (e->second.begin != pos) return failf("tensor `{}`: data starts at {} instead of {}", e->first, e->second.begin, pos);
    pos = e->second.end;
  }
  if (pos != data_len) return failf("data section of {} bytes but tensors cover {}", data_len, pos);
  return st;
}

Result<const SafeTensorInfo*> SafeTensors::info(std::string_view name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return failf("tensor `{}` not found", name);
  // Points into the map, so it must not outlive this object.
  return &it->second;
}

}  // namespace nv
