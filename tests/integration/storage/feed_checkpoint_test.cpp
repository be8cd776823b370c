// The feed position kept in a `_local` document of the enrollment database,
// against PouchDB Server, and the database position a new reader starts from.

#include <gtest/gtest.h>

#include "couchdb/database.hpp"
#include "storage/feed_checkpoint.hpp"
#include "support/pouchdb_server.hpp"
#include "support/test_helpers.hpp"
#include "watcher/watcher.hpp"

namespace whorlnode::storage {
namespace {

using nlohmann::json;
using testing::PouchDbServer;
using testing::run_in_loop;

FeedCheckpoint checkpoint_of(PouchDbServer& couch, const std::string& db) {
  auto client = couchdb::HttpClient::create();
  EXPECT_TRUE(client);
  return FeedCheckpoint(couchdb::Database(*client, couch.url(), db), "whorlnode-templates-feed-tpl");
}

TEST(FeedCheckpoint, KeepsThePositionAcrossInstancesWithoutShowingAsADocument) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("enr");
  couch.create_db(db);
  couch.put_doc(db, json{{"_id", "alice"}, {"n", 0}, {"type", "enrollment"}});

  auto first = checkpoint_of(couch, db);
  auto none = run_in_loop(first.read());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);  // a new reader has none
  ASSERT_TRUE(run_in_loop(first.write("17")));
  ASSERT_TRUE(run_in_loop(first.write("18-g1A+/x")));  // its own revision is kept

  // A restarted service reads it back and goes on writing.
  auto second = checkpoint_of(couch, db);
  auto kept = run_in_loop(second.read());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "18-g1A+/x");
  ASSERT_TRUE(run_in_loop(second.write("19")));
  // The older instance's revision is stale now; it still gets through.
  ASSERT_TRUE(run_in_loop(first.write("20")));
  EXPECT_EQ(*run_in_loop(second.read()).value(), "20");

  // Never among the documents: the enrollment load and the feeds ignore it.
  auto docs = couch.all_docs(db);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["_id"], "alice");
}

TEST(FeedCheckpoint, AnUnreadablePositionIsAnErrorNotAStart) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("enr");
  couch.create_db(db);
  ASSERT_EQ(couch.raw("PUT", "/" + db + "/_local/whorlnode-templates-feed-tpl", R"({"since":{"odd":1}})").status, 201);
  auto read = run_in_loop(checkpoint_of(couch, db).read());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("`since`"), std::string::npos);
}

TEST(FeedCheckpoint, ANewReaderStartsAtTheDatabasesCurrentPosition) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("tpl");
  couch.create_db(db);
  couch.put_doc(db, json{{"_id", "a"}, {"template", "x"}});
  couch.put_doc(db, json{{"_id", "b"}, {"template", "x"}});
  auto seq = run_in_loop(watcher::current_update_seq(couch.url(), db));
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(*seq, "2");
  auto missing = run_in_loop(watcher::current_update_seq(couch.url(), db + "-none"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace whorlnode::storage
