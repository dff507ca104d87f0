// The WHATWG URL parser for absolute links: scheme, authority with host and port, path with dot
// segments, query and fragment, each part percent-encoded with its own set.
#include "core/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace nv {
namespace {

// Parses an absolute URL by cutting text away from both ends: the scheme first, then fragment and
// query, then the authority, and what remains is the path. User info, path, query and fragment go
// through percent_encode, each with its own set, while hosts take a separate route through
// parse_host, which picks IPv6, opaque, IPv4 or domain handling. The scheme steers the branches:
// special schemes accept backslashes as separators, need a host unless they are file, and get a
// path of at least "/". The finished parts are joined into href at the end, so it holds the
// normalised spelling rather than the input.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (std::tolower(c) - 'a' + 10); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The percent-encode sets, from the smallest up.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes below 0x20 and above 0x7E are in every set. The Path and Userinfo cases build on smaller
// sets by recursion, so a character added to Query is encoded in paths, user info and special
// queries too, but not in fragments.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

// '%' belongs to no set, so escapes already in the input pass through unchanged and are not
// encoded twice. Multi-byte UTF-8 is escaped byte by byte: C3 A9 becomes %C3%A9.
void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must exist: "%41" becomes "A", while "%4" or "%zz" is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present here is a literal one and is refused
// along with the control characters.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the next of the eight slots to fill, and compress the slot after the "::", or -1
  // while none was seen. Pieces are written from the left; the gap is opened at the end.
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them again
      // as decimal.
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a leading zero is refused, so 01 is not a valid part here.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 1.2 gives 1 * 0x100 + 2 = 0x0102, and piece advances
        // after the second and fourth.
        address[static_cast<size_t>(piece)] = static_cast<uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces written after the gap move to the right end, last one first. For 1::2, compress is 2
  // and piece 3, so one swap exchanges slots 2 and 7 and gives 1,0,0,0,0,0,0,2. Without "::" all
  // eight pieces must have been given.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier piece one colon is already out, so only one more is needed; at the start
      // both are.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ----

// A number of an IPv4 address part: decimal, "0x" hex or "0" octal. nullopt: not a number.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty here, and it counts as zero; a lone "0" stays decimal.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (value > (1ull << 40)) value = 1ull << 40;  // far above any valid part; avoids overflow
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit text counts even when it is no valid number: "08" fails as octal, yet must reach
  // parse_ipv4 and be refused there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills the bytes that the others leave. With two parts it must be below 2^24:
  // "1.2" is (1 << 24) + 2, or 1.0.0.2.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// ---- hosts ----

Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower = ascii_lower(domain);
  bool punycode = false;
  for (auto label : split_dots(lower))
    if (label.starts_with("xn--")) punycode = true;
  if (ascii && !punycode) return lower;
  // International names (and ASCII ones with punycode labels, which must decode): UTS 46 mapping,
  // non-transitional, as browsers do.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return failf("invalid international domain name: {}", idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  return ascii_lower(result);
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  // Hosts of other schemes stay opaque: no lower-casing, no decoding and no IPv4 reading, only
  // escapes for control and non-ASCII bytes.
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host_char(c)) return fail("invalid host character");
    std::string out;
    percent_encode(out, input, EncodeSet::C0Control);
    return out;
  }
  // Decoding comes before the checks, so "a%2Fb" turns into "a/b" and is refused for its slash,
  // and escaped digits can still form an IPv4 address.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail("empty host");
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_char(c)) return fail("invalid domain character");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// Parses a hierarchical path (the text after the authority, before "?" and "#") into segments.
void parse_path(std::string_view in, bool special, bool file, std::vector<std::string>& segments) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  size_t i = 0;
  // The leading separator opens the first segment. An empty input still yields one empty segment,
  // which becomes the path "/".
  if (!in.empty() && is_sep(in[0])) i = 1;
  for (;;) {
    size_t end = i;
    while (end < in.size() && !is_sep(in[end])) ++end;
    std::string_view raw = in.substr(i, end - i);
    const bool at_end = end >= in.size();
    if (is_double_dot(raw)) {
      // ".." removes the last segment but never climbs above the root, and for file it never
      // removes a leading drive letter: "/C:/.." ends as "/C:/".
      if (!segments.empty() && !(file && segments.size() == 1 && is_windows_drive_letter(segments[0]) &&
                                 segments[0][1] == ':')) {
        segments.pop_back();
      }
      // A dot segment at the end leaves an empty one behind, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(raw)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string seg;
      if (file && segments.empty() && is_windows_drive_letter(raw)) {
        // A first segment of "C|" is stored as "C:", the form the ".." check above looks for.
        seg = std::string(1, raw[0]) + ":";
      } else {
        percent_encode(seg, raw, EncodeSet::Path);
      }
      segments.push_back(std::move(seg));
    }
    if (at_end) break;
    i = end + 1;
  }
}

std::string_view trim_c0_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  std::string text;
  // Tabs and line breaks vanish even inside the text, so a URL wrapped over two lines parses as
  // one. The cleaned copy must outlive s and every view cut from it.
  for (char c : trim_c0_space(input))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  Url u;
  size_t colon = 0;
  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return fail("relative URL without a base");
  while (colon < s.size() && (std::isalnum(static_cast<unsigned char>(s[colon])) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return fail("relative URL without a base");
  u.scheme = ascii_lower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  const bool special = is_special(u.scheme);
  const bool file = u.scheme == "file";
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first: neither "?" nor "#" can occur earlier in a valid part.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    percent_encode(u.fragment, s.substr(hash + 1), EncodeSet::Fragment);
    s = s.substr(0, hash);
  }
  // The query is searched only after the fragment is gone, since a '?' behind '#' belongs to the
  // fragment. It stays raw here and is encoded later with the set for the scheme.
  std::optional<std::string_view> raw_query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    raw_query = s.substr(q + 1);
    s = s.substr(0, q);
  }

  bool has_authority = false;
  bool opaque_path = false;
  std::string_view authority;
  // Special schemes other than file always have an authority, after any number of slashes or none.
  // The rest have one only after two separators; without it, a path not starting with '/' is
  // opaque, except for file.
  if (special && !file) {
    while (!s.empty() && is_sep(s.front())) s.remove_prefix(1);
    has_authority = true;
  } else if (s.size() >= 2 && is_sep(s[0]) && is_sep(s[1])) {
    s.remove_prefix(2);
    has_authority = true;
  } else if (!file && !(s.size() >= 1 && s[0] == '/')) {
    opaque_path = true;
  }
  if (has_authority) {
    size_t end = 0;
    while (end < s.size() && !is_sep(s[end])) ++end;
    authority = s.substr(0, end);
    s.remove_prefix(end);
    if (file && is_windows_drive_letter(authority)) {
      // "file://C:/x": the drive letter is the path's first segment.
      s = std::string_view(text).substr(static_cast<size_t>(authority.data() - text.data()));
      authority = {};
    }
  }

  if (has_authority && !file) {
    // The last '@' ends the user info, so earlier ones belong to it and are escaped: "a@b@h" gives
    // user "a%40b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto c = info.find(':');
      percent_encode(u.username, info.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) percent_encode(u.password, info.substr(c + 1), EncodeSet::Userinfo);
      if (authority.empty()) return fail("credentials without a host");
    }
    std::string_view host = authority;
    // The port follows the last ":" outside brackets.
    bool in_brackets = false;
    size_t port_colon = std::string_view::npos;
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '[') in_brackets = true;
      if (host[i] == ']') in_brackets = false;
      // The scan ends at the first such colon: "[::1]:80" splits after the bracket, and "h:1:2"
      // leaves "1:2", which fails as a port.
      if (host[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    if (port_colon != std::string_view::npos) {
      std::string_view port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
      if (host.empty()) return fail("empty host");
      // An empty port, as in "h:", is accepted and treated as none.
      if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
          if (!is_digit(static_cast<unsigned char>(c))) return fail("invalid port number");
          value = value * 10 + static_cast<uint32_t>(c - '0');
          // Checked per digit, so value stays small enough that the next multiplication cannot
          // overflow.
          if (value > 65535) return fail("invalid port number");
        }
        // A scheme's own port is dropped, so "h:80" under http equals "h"; schemes without a
        // default keep whatever was given.
        if (default_port(u.scheme) != value) u.port = static_cast<uint16_t>(value);
      }
    }
    if (host.empty()) {
      if (special) return fail("empty host");
      u.host = "";
    } else {
      auto parsed = parse_host(host, special);
      if (!parsed) return tl::unexpected(parsed.error());
      u.host = *parsed;
    }
  } else if (file) {
    // file URLs have a host even when it is empty. Credentials and ports are not split off, so
    // "h:80" fails in parse_host on its colon.
    u.host = "";
    if (!authority.empty()) {
      auto parsed = parse_host(authority, true);
      if (!parsed) return tl::unexpected(parsed.error());
      u.host = *parsed == "localhost" ? "" : *parsed;
    }
  }

  if (opaque_path) {
    // A path such as that of mailto is kept nearly as written: dot segments are not resolved, and
    // spaces stay.
    percent_encode(u.path, s, EncodeSet::C0Control);
  } else {
    std::vector<std::string> segments;
    // An empty path stays empty for non-special schemes, while special ones get "/".
    if (special || !s.empty()) parse_path(s, special, file, segments);
    for (const auto& seg : segments) u.path += "/" + seg;
  }
  if (raw_query) {
    u.has_query = true;
    percent_encode(u.query, *raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }

  u.href = u.scheme + ":";
  if (u.host) {
    u.href += "//";
    if (!u.username.empty() || !u.password.empty()) {
      u.href += u.username;
      if (!u.password.empty()) u.href += ":" + u.password;
      u.href += "@";
    }
    u.href += *u.host;
    if (u.port) u.href += ":" + std::to_string(*u.port);
  } else if (!opaque_path && u.path.starts_with("//")) {
    // Without a host, a path starting with "//" would read back as an authority. For "foo:/.//b"
    // the path is "//b", and the added "/." restores the spelling.
    u.href += "/.";
  }
  u.href += u.path;
  if (u.has_query) u.href += "?" + u.query;
  if (u.has_fragment) u.href += "#" + u.fragment;
  return u;
}

}  // namespace nv
