// The compact writer must give nlohmann's replace-mode text byte for byte, on both value types,
// whether a leaf takes its fast path or goes through the library's serializer.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace nv {
namespace {

template <class J>
std::string reference(const J& v) {
  // An indent of -1 gives the compact form, and false leaves valid UTF-8 unescaped. With the
  // replace handler broken bytes become U+FFFD; the library's default would throw on them.
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::string written(const J& v) {
  std::string out = "prefix ";  // appends, never replaces
  append_json(out, v);
  EXPECT_TRUE(out.starts_with("prefix "));
  // 7 is the length of "prefix ", so what is left is the writer's text alone.
  return out.substr(7);
}

// Strings on and beside the fast path: escapes, control bytes, DEL, valid and broken UTF-8.
const std::string kStrings[] = {
    "",
    "plain ascii 0123 ~",
    "quote \" and backslash \\",
    "controls \b\f\n\r\t and \x01\x1f",
    std::string("nul \0 inside", 12),
    "del \x7f stays",
    "accents Für Élise, 音楽, emoji \xF0\x9F\x8E\xB9",
    "lone continuation \x80 here",
    "truncated \xE2\x82",
    "overlong \xC0\xAF slash",
    "surrogate \xED\xA0\x80 half",
    "beyond \xF4\x90\x80\x80 max",
    "bad then good \xFF\xC3\xA9",
    "trailing lead \xC3",
};

TEST(JsonWriter, StringsAsValuesAndKeysMatchTheLibrary) {
  for (const std::string& s : kStrings) {
    // The trace shows the library's escaped text, since the raw string may hold control bytes or
    // broken UTF-8.
    SCOPED_TRACE(reference(nlohmann::json(s)));
    const nlohmann::json sorted = {{s, s}, {"n", nlohmann::json::array({s, 1})}};
    // With "z" placed first, a writer that sorted the keys would be caught by every string that
    // sorts before it.
    const Json ordered = {{"z", s}, {s, nullptr}};
    EXPECT_EQ(written(nlohmann::json(s)), reference(nlohmann::json(s)));
    EXPECT_EQ(written(sorted), reference(sorted));
    EXPECT_EQ(written(ordered), reference(ordered));
  }
}

// The integers reach both ends of int64 and the top of uint64, so signed and unsigned values must
// each keep their own path. Among the doubles, 1.0 and -0.0 lose their fraction or sign if they
// are printed as integers.
TEST(JsonWriter, NumbersContainersAndOrderMatchTheLibrary) {
  const char* documents[] = {
      "null",
      "true",
      "[false,true,null]",
      "{}",
      "[]",
      "[[],{},[[]],{\"a\":{}}]",
      "0",
      "-1",
      "9223372036854775807",
      "-9223372036854775808",
      "18446744073709551615",
      "[0.5,1.0,-0.0,1e300,2.5e-308,123456.789,3.141592653589793,1e21,100.0]",
      R"({"b":1,"a":[1,2,{"d":null,"c":"x"}],"A":"é"})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const auto sorted = nlohmann::json::parse(text);
    const auto ordered = Json::parse(text);
    EXPECT_EQ(written(sorted), reference(sorted));
    EXPECT_EQ(written(ordered), reference(ordered));  // insertion order kept
  }
  // JSON text cannot express a binary value, so it is built here by hand, with subtype 7.
  nlohmann::json bytes = nlohmann::json::binary({1, 2, 255}, 7);
  EXPECT_EQ(written(bytes), reference(bytes));
}

TEST(JsonWriter, RandomDocumentsMatchTheLibrary) {
  // The fixed seed repeats the same 500 documents in each run, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  auto random_string = [&] {
    std::string s(rng() % 12, ' ');
    // Mostly printable ASCII, with quotes, controls and high bytes mixed in.
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x20 + rng() % 95);
    return s;
  };
  // A lambda cannot name itself, so it gets itself as an argument in order to recurse.
  auto random_value = [&](auto& self, int depth) -> nlohmann::json {
    // Below depth 3 only the four leaf kinds can be drawn, which ends the recursion: containers
    // sit at depths 0 to 3 and leaves at 4 at the deepest.
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0:
        return random_string();
      case 1:
        // rng() gives 32 unsigned bits, so after the shift the values run from -2^31 to 2^31 - 1.
        return static_cast<int64_t>(rng()) - (1LL << 31);
      case 2:
        return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
      case 3:
        return rng() % 2 == 0 ? nlohmann::json(nullptr) : nlohmann::json(rng() % 2 == 0);
      case 4: {
        nlohmann::json a = nlohmann::json::array();
        for (unsigned i = rng() % 4; i > 0; --i) a.push_back(self(self, depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // A key drawn twice overwrites the earlier value, so the object may end up smaller than
        // the count drawn.
        for (unsigned i = rng() % 4; i > 0; --i) o[random_string()] = self(self, depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    const nlohmann::json v = random_value(random_value, 0);
    ASSERT_EQ(written(v), reference(v));
  }
}

TEST(JsonWriter, DumpJsonIsTheWriter) {
  // The lone lead byte under "bad" makes sure that dump_json replaces broken UTF-8 instead of
  // throwing.
  const Json v = {{"title", "Für \"Elise\"\n"}, {"ms", 5000}, {"bad", "\xC3"}};
  EXPECT_EQ(dump_json(v), reference(v));
  EXPECT_EQ(dump_json(nlohmann::json(v)), reference(nlohmann::json(v)));
}

}  // namespace
}  // namespace nv
