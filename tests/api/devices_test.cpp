// The paired-device table: order, pruning of unused pairings, lookups by digest and the two commands.
#include "app/api/auth.h"
#include "app/api/device_commands.h"
#include "app/database/devices.h"
#include "api_fixture.h"

namespace nv::testing {
namespace {

using DevicesTest = ApiFixture;

// Checks the form and digest of API tokens, then takes paired devices through their life in the
// database. The second test stores pairings under token digests, backdates them by direct SQL, and
// watches lookup, pruning, listing and revoking treat them by age and name. Its steps build on
// each other, so their order matters.
TEST(ApiTokens, FormAndDigest) {
  const std::string t = api::new_api_token();
  ASSERT_EQ(t.size(), 68u);
  EXPECT_TRUE(api::has_token_form(t));
  // After the 4-character prefix come two UUIDs of 32 hex digits without hyphens. Digit 12 of each
  // is the version, 4, and digit 16 the variant, one of 8, 9, a or b.
  EXPECT_EQ(t[4 + 12], '4');
  EXPECT_NE(std::string("89ab").find(t[4 + 16]), std::string::npos);
  EXPECT_EQ(t[4 + 32 + 12], '4');
  EXPECT_NE(api::new_api_token(), t);
  // The well-known SHA-256 test value. Stored pairings are found by digest, so another hash would
  // lose them.
  EXPECT_EQ(api::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(api::has_token_form("qnv_" + std::string(64, 'A')));
  EXPECT_FALSE(api::has_token_form(t + "0"));
}

TEST_F(DevicesTest, ListPruneAndRevoke) {
  auto& db = *state->db;
  EXPECT_EQ(dump_json(*api::api_list_devices(*state)), "[]");
  ASSERT_TRUE(db::insert_device(db, "a", api::hash_token("ta")));
  ASSERT_TRUE(db::insert_device(db, "b", api::hash_token("tb")));
  // The same digest twice breaks the UNIQUE constraint and leaves the first row.
  EXPECT_FALSE(db::insert_device(db, "c", api::hash_token("ta")));

  const auto now = std::chrono::system_clock::now();
  // insert_device() takes no time, so the row is rewritten to look older. The lock ends with the
  // lambda, before the next database call.
  auto age = [&](const char* id, int seconds, const char* name) {
    auto locked = db.lock();
    auto stmt = locked->prepare("UPDATE api_devices SET created_at = ?2, name = ?3 WHERE id = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, id));
    ASSERT_TRUE(stmt->bind(2, rfc3339_utc(now - std::chrono::seconds(seconds))));
    if (name) {
      ASSERT_TRUE(stmt->bind(3, name));
    } else {
      ASSERT_TRUE(stmt->bind_null(3));
    }
    ASSERT_TRUE(stmt->run());
  };
  // One second either side of the 600 s limit for unnamed pairings.
  age("a", 599, nullptr);
  age("b", 601, nullptr);
  ASSERT_TRUE(db::insert_device(db, "named", api::hash_token("tn")));
  // Far past the limit, yet kept by the prune because it has a name.
  age("named", 100000, "Old phone");
  // The unused pairing past 600 s is refused at once, and the next prune removes it.
  EXPECT_FALSE(*db::find_device_by_token(db, api::hash_token("tb"), now));
  // Passing a time also records it as last seen, in the row as well as in the answer, as the
  // listing below confirms.
  auto used = db::find_device_by_token(db, api::hash_token("ta"), now);
  ASSERT_TRUE(used && *used);
  EXPECT_EQ((*used)->last_seen_at, rfc3339_utc(now));
  ASSERT_TRUE(db::prune_pending_devices(db, now));
  auto listed = api::api_list_devices(*state);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "named");  // oldest pairing first
  EXPECT_EQ(dump_json((*listed)[1]), R"({"id":"a","name":null,"createdAt":")" + rfc3339_utc(now - std::chrono::seconds(599)) +
                                         R"(","lastSeenAt":")" + rfc3339_utc(now) + R"("})");

  events->clear();
  // Revoking an id that is already gone succeeds as well and still sends its event, hence two.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(api::api_revoke_device(*state, "a"));
  EXPECT_EQ(events->events().size(), 2u);
  EXPECT_EQ(events->events()[0].second, R"({"domains":["api-devices"]})");
  EXPECT_FALSE(*db::find_device_by_token(db, api::hash_token("ta")));
}

}  // namespace
}  // namespace nv::testing
