// Link parsing: the parts the import and the source label rely on.
#include <gtest/gtest.h>

#include "core/url.h"

namespace nv {
namespace {

TEST(Url, PartsOfAbsoluteLinks) {
  auto u = parse_url("  HTTPS://user:pw@WWW.Example.COM:8443/a/b?x=1#frag ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "www.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->href, "https://user:pw@www.example.com:8443/a/b?x=1#frag");

  auto d = parse_url("http://example.com:80");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->href, "http://example.com/");

  auto m = parse_url("mailto:a@b.c");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->host, std::nullopt);
  EXPECT_EQ(m->path, "a@b.c");
}

TEST(Url, NotLinks) {
  for (const char* t : {"", "example.com", "/path", "https://", "http://a:99999/", "http://a:8x/", "1http://a"})
    EXPECT_FALSE(parse_url(t)) << t;
}

}  // namespace
}  // namespace nv
