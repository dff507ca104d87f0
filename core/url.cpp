// A small absolute-link parser: scheme, authority, path, query and fragment, with the special schemes'
// default ports and lower-cased hosts.
#include "core/url.h"

#include <algorithm>
#include <cctype>

namespace nv {
namespace {

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim_c0_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  std::string text;
  for (char c : trim_c0_space(input))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  Url u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return fail("relative URL without a base");
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = s[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("relative URL without a base");
  }
  u.scheme = lower(s.substr(0, colon));
  s.remove_prefix(colon + 1);
  const bool special = is_special(u.scheme);
  if (special) std::replace(text.begin(), text.end(), '\\', '/');
  s = std::string_view(text).substr(colon + 1);

  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  bool has_query = false;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    has_query = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }

  bool has_authority = s.starts_with("//");
  if (special && u.scheme != "file") {
    while (s.starts_with('/')) s.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    s.remove_prefix(2);
  }
  if (has_authority) {
    size_t end = s.find('/');
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto c = info.find(':');
      u.username = std::string(info.substr(0, c));
      if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    }
    std::string_view host = authority;
    size_t port_colon = std::string_view::npos;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 address");
      if (close + 1 < host.size()) {
        if (host[close + 1] != ':') return fail("invalid port number");
        port_colon = close + 1;
      }
    } else {
      port_colon = host.rfind(':');
    }
    if (port_colon != std::string_view::npos) {
      std::string_view port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
      if (!port.empty()) {
        uint32_t value = 0;
        for (char c : port) {
          if (!std::isdigit(static_cast<unsigned char>(c))) return fail("invalid port number");
          value = value * 10 + static_cast<uint32_t>(c - '0');
          if (value > 65535) return fail("invalid port number");
        }
        if (default_port(u.scheme) != value) u.port = static_cast<uint16_t>(value);
      }
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|')
        return fail("invalid domain character");
    }
    if (host.empty()) {
      if (special && u.scheme != "file") return fail("empty host");
    } else {
      u.host = special ? lower(host) : std::string(host);
    }
  }
  u.path = std::string(s);
  if (special && u.path.empty()) u.path = "/";

  u.href = u.scheme + ":";
  if (u.host || has_authority) {
    u.href += "//";
    if (!u.username.empty() || !u.password.empty()) {
      u.href += u.username;
      if (!u.password.empty()) u.href += ":" + u.password;
      u.href += "@";
    }
    u.href += u.host.value_or("");
    if (u.port) u.href += ":" + std::to_string(*u.port);
  }
  u.href += u.path;
  if (has_query) u.href += "?" + u.query;
  if (!u.fragment.empty()) u.href += "#" + u.fragment;
  return u;
}

}  // namespace nv
