// Link parsing: the parts the import and the source label rely on.
#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/url.h"

namespace nv {
namespace {

TEST(Url, PartsOfAbsoluteLinks) {
  // Covers trimming of outer spaces and lower-casing of scheme and host, while the other parts
  // keep their text. Port 8443 stays because it is not the default for https.
  auto u = parse_url("  HTTPS://user:pw@WWW.Example.COM:8443/a/b?x=1#frag ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "www.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  // Query and fragment are held without their "?" and "#"; href has them.
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->href, "https://user:pw@www.example.com:8443/a/b?x=1#frag");

  // 80 is the default port for http, so it is dropped from both port and href, and the empty path
  // becomes "/".
  auto d = parse_url("http://example.com:80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->href, "http://example.com/");

  auto m = parse_url("mailto:a@b.c");
  ASSERT_TRUE(m);
  // Without "//" there is no host at all, which is told apart from an empty one, and everything
  // after the scheme is the path.
  EXPECT_EQ(m->host, std::nullopt);
  EXPECT_EQ(m->path, "a@b.c");
}

TEST(Url, NotLinks) {
  // In order: empty text, no scheme, a relative path with no base to resolve it, no host, a port
  // above 65535, a port with a letter in it, and a scheme that starts with a digit.
  for (const char* t : {"", "example.com", "/path", "https://", "http://a:99999/", "http://a:8x/", "1http://a"})
    EXPECT_FALSE(parse_url(t)) << t;
}

}  // namespace
}  // namespace nv

// The parser against Node's built-in URL (a WHATWG implementation) on a table of links.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace nv {
namespace {

// Link texts with the traps of the WHATWG rules: case, white space, backslashes, dot segments,
// percent-encoding of each part, credentials, ports, IPv4 in its number forms, IPv6, international
// host names, and links that do not parse.
const char* const kLinks[] = {
    "https://www.example.com/watch?v=abc123&t=42s",
    "HTTPS://WWW.EXAMPLE.COM/Path?Q=1#Frag",
    "  http://example.com/a b?c d#e f  ",
    "http://exa\tmple.com/pa\nth",
    "https:example.com",
    "https:/example.com/x",
    "https:\\\\example.com\\a\\b",
    "http://example.com/a/./b/../c/%2e/%2E%2e/d",
    "http://example.com/a/b/..",
    "http://example.com/a/b/.",
    "http://example.com/..//x",
    "http://example.com?",
    "http://example.com#",
    "http://example.com/?a=1'2\"3<4>5`6{7}8^9",
    "ws://example.com/p?'q'",
    "foo://example.com/p?'q'",
    "http://example.com/%7Efoo/%zz/%/",
    "http://example.com/caf\xC3\xA9?caf\xC3\xA9#caf\xC3\xA9",
    "http://user:pa ss@example.com/",
    "http://us@er:pa@ss@example.com/",
    "http://:pass@example.com/",
    "http://user:@example.com/",
    "http://user@/x",
    "http://example.com:80/",
    "https://example.com:443/",
    "https://example.com:8443/",
    "http://example.com:/",
    "http://example.com:0065535/",
    "http://example.com:65536/",
    "http://example.com:8x/",
    "ftp://example.com:21/file",
    "ws://example.com:80/",
    "wss://example.com:443/",
    "http://192.168.0.1/",
    "http://0x7f.1/",
    "http://0300.0250.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://999999999999/",
    "http://example.1/",
    "http://example.com./",
    "http://[::1]:8080/",
    "http://[2001:DB8:0:0:0:0:0:1]/",
    "http://[2001:db8::1:0:0:1]/",
    "http://[0:0:0:0:0:ffff:192.168.0.1]/",
    "http://[::ffff:1.2.3]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://ex%41mple.com/",
    "http://ex%2fmple.com/",
    "http://M\xC3\xBCnchen.de/",
    "http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
    "http://xn--mnchen-3ya.de/",
    "http://faß.de/",
    "http://example\xE3\x80\x82" "com/",
    "http://exa mple.com/",
    "http://exa<mple.com/",
    "http://exa%mple.com/",
    "https://",
    "http:///x",
    "http://?x",
    "example.com",
    "/just/a/path",
    "1http://a",
    "",
    "mailto:a@b.c",
    "data:text/plain,hello world",
    "javascript:alert(1)",
    "foo://host/a/../b",
    "foo://",
    "foo:/a/./b",
    "foo:/.//a",
    "foo://h%41st/x",
    "foo://ho st/",
    "file:///home/user/a%20b.mp3",
    "file://localhost/etc/hosts",
    "file://server/share/x",
    "http://example.com/\xF0\x9F\x8E\xB9",
    "https://m.example.com/watch?v=x&list=y#t=1m",
    "HtTp://ExAmPlE.cOm",
};

// Has Node parse the links of kLinks and returns one entry per link in the same order: an object
// of URL parts, or null where Node throws. Without Node the shell prints nothing to standard
// output, so the result is a discarded value that is not an array.
nlohmann::json node_expectations() {
  // Must be a writable array, since mkstemp puts the chosen name in place of the X's.
  char tmpl[] = "/tmp/nv-url-cases-XXXXXX";
  int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  ::close(fd);
  nlohmann::json cases = nlohmann::json::array();
  for (const char* l : kLinks) cases.push_back(l);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Node reads it. dump() throws on text that is not valid UTF-8, so every link in the table has
  // to be valid.
  std::ofstream(tmpl) << cases.dump();
  // The script is passed to the shell inside double quotes, so it must not contain a double quote,
  // a dollar sign, a backtick or a backslash. With -e, process.argv[1] is the first argument after
  // the script, here the file's path.
  const char* script =
      "const c=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(c.map(t=>{try{const u=new URL(t);return{href:u.href,protocol:u.protocol,"
      "username:u.username,password:u.password,hostname:u.hostname,port:u.port,pathname:u.pathname,"
      "search:u.search,hash:u.hash}}catch(e){return null}})))";
  std::string command = std::string("node -e \"") + script + "\" " + tmpl;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // pclose has waited for Node to end, so nothing reads the file any more.
  std::remove(tmpl);
  // The false turns exceptions off: empty or broken output gives a discarded value, which the
  // caller's is_array check catches.
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(Url, AgreesWithNodesUrlOnATableOfLinks) {
  auto expected = node_expectations();
  ASSERT_TRUE(expected.is_array()) << "node must be installed (tools/setup.sh)";
  // The entries are matched to the links by index, so the counts must agree before the loop.
  ASSERT_EQ(expected.size(), std::size(kLinks));
  for (size_t i = 0; i < std::size(kLinks); ++i) {
    // Adds the link's text to each failure reported in this pass of the loop.
    SCOPED_TRACE(kLinks[i]);
    auto got = parse_url(kLinks[i]);
    const auto& e = expected[i];
    if (e.is_null()) {
      // The message is evaluated only when the expectation fails, which is when got holds a value
      // to read href from.
      EXPECT_FALSE(got) << "parsed as " << got->href;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message() << " but Node gives " << e["href"];
    EXPECT_EQ(got->href, e["href"]);
    // Node keeps the punctuation in its parts ("https:", "?x=1", "#frag") and the parser does not,
    // so it is added here and for the query and fragment below.
    EXPECT_EQ(got->scheme + ":", e["protocol"]);
    EXPECT_EQ(got->username, e["username"]);
    EXPECT_EQ(got->password, e["password"]);
    // Node gives "" both for no host and for an empty one, so the two are folded together for the
    // comparison.
    EXPECT_EQ(got->host.value_or(""), e["hostname"]);
    EXPECT_EQ(got->port ? std::to_string(*got->port) : "", e["port"]);
    EXPECT_EQ(got->path, e["pathname"]);
    // For a bare "?" Node's search is "" as well, so this line cannot tell it from no query; the
    // href comparison does, as href keeps the "?".
    EXPECT_EQ(got->query.empty() ? "" : "?" + got->query, e["search"]);
    EXPECT_EQ(got->fragment.empty() ? "" : "#" + got->fragment, e["hash"]);
  }
}

}  // namespace
}  // namespace nv
