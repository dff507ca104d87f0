// The compact JSON writer: containers and plain leaves here, the rest through nlohmann's serializer.
#include "core/json_writer.h"

#include <charconv>
#include <optional>

#include "core/text.h"

namespace nv {
namespace {

// Whether nlohmann would write the string's bytes unchanged between its quotes: no control byte, no
// quote or backslash, and valid UTF-8 (which it copies, and which alone it does not repair).
bool copies_verbatim(const std::string& s) {
  bool ascii = true;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || is_valid_utf8(s);
}

template <class J>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void write(const J& v) {
    switch (v.type()) {
      case J::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.template get_ref<const typename J::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write_string(key);
          out_ += ':';
          write(member);
        }
        out_ += '}';
        return;
      }
      case J::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const J& element : v.template get_ref<const typename J::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write(element);
        }
        out_ += ']';
        return;
      }
      case J::value_t::string: {
        const auto& s = v.template get_ref<const typename J::string_t&>();
        if (copies_verbatim(s)) return quote(s);
        return library().dump(v, false, false, 0);
      }
      case J::value_t::number_integer:
        return integer(v.template get<typename J::number_integer_t>());
      case J::value_t::number_unsigned:
        return integer(v.template get<typename J::number_unsigned_t>());
      case J::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case J::value_t::null:
        out_ += "null";
        return;
      default:  // floating-point numbers, binary values and the discarded value
        library().dump(v, false, false, 0);
        return;
    }
  }

 private:
  using Serializer = nlohmann::detail::serializer<J>;

  void write_string(const std::string& s) {
    if (copies_verbatim(s)) return quote(s);
    library().dump(J(s), false, false, 0);
  }

  void quote(const std::string& s) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

  template <class N>
  void integer(N n) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
  }

  // The library's serializer, appending to the same text; made at the first leaf that needs it.
  Serializer& library() {
    if (!library_) {
      library_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                       nlohmann::detail::error_handler_t::replace);
    }
    return *library_;
  }

  std::string& out_;
  std::optional<Serializer> library_;
};

template <class J>
std::string compact_text(const J& value) {
  std::string out;
  CompactWriter<J>(out).write(value);
  return out;
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value) { CompactWriter<nlohmann::json>(out).write(value); }

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  CompactWriter<nlohmann::ordered_json>(out).write(value);
}

std::string dump_json(const nlohmann::json& value) { return compact_text(value); }

std::string dump_json(const nlohmann::ordered_json& value) { return compact_text(value); }

}  // namespace nv
