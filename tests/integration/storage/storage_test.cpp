// CouchDbStorage against PouchDB Server (and a scripted peer for the answers
// PouchDB cannot be made to give).

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/couchdb_storage.hpp"
#include "support/encoding.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/pouchdb_templates.hpp"

namespace whorlnode::storage {

// GoogleTest finds this overload by argument-dependent lookup, so it has to be in the namespace of
// Enrollment and not in the unnamed one below. It prints the size of a template, since the raw
// bytes would swamp a failure message.
void PrintTo(const Enrollment& e, std::ostream* os) {
  *os << "{" << e.user_id << ", " << e.position << ", "
      << (e.template_bytes ? std::to_string(e.template_bytes->size()) + " bytes" : "none") << "}";
}

namespace {

using nlohmann::json;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;
using testing::PouchDbServer;
using testing::run_in_loop;

using Connected = std::expected<std::shared_ptr<CouchDbStorage>, couchdb::CouchDbError>;

// ASSERT_ macros need a function that returns void, so a failed connect is recorded with
// ADD_FAILURE and handed back as a null pointer, which the caller can assert on.
std::shared_ptr<CouchDbStorage> connect_ok(const std::string& url, const std::string& db) {
  auto storage = run_in_loop(CouchDbStorage::connect(url, db));
  if (!storage) ADD_FAILURE() << storage.error().message();
  return storage ? *storage : nullptr;
}

// The result is dereferenced unchecked, so this helper suits tests in which listing is expected to
// succeed.
std::vector<Enrollment> list(CouchDbStorage& s) { return *run_in_loop(s.list_all()); }

// A peer that plays an enrollment database: ensure answers 412, "_find" the
// given documents (the page its "skip" and "limit" ask for), every other
// request the queue or the fallback.
void serve_database(HttpPeer& peer, json docs) {
  // The handler outlives this call, so it captures its own copy of the documents.
  auto answer = [docs](const PeerRequest& r) -> std::optional<PeerResponse> {
    // 412 is CouchDB's reply to creating a database that exists, which connect accepts as success.
    if (r.method == "PUT" && r.target == "/db") return PeerResponse::json(412, R"({"error":"file_exists"})");
    if (r.method == "POST" && r.target == "/db/_find") {
      const auto query = json::parse(r.body);
      // Both values are clamped so that the iterators below stay inside the array. With 3001
      // documents, skip 0 and limit 6000 the page holds 3001; a skip of 6000 would be cut to 3001
      // and leave an empty page. 25 is CouchDB's default limit for _find.
      const auto skip = std::min<std::size_t>(query.value("skip", std::size_t{0}), docs.size());
      const auto limit = std::min<std::size_t>(query.value("limit", std::size_t{25}), docs.size() - skip);
      // The parentheses choose the iterator-range constructor, which copies the slice into a new
      // array; braces would build an array from the two arguments.
      json page(docs.begin() + static_cast<std::ptrdiff_t>(skip),
                docs.begin() + static_cast<std::ptrdiff_t>(skip + limit));
      return PeerResponse::json(200, json{{"docs", page}}.dump());
    }
    return std::nullopt;
  };
  peer.set_handler(answer);
}

// The capture is a member, so it is already recording when a test body makes its first connect and
// sees the log lines of the load.
class StorageTest : public ::testing::Test {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();
  std::string db = couch.fresh_db("enroll");
  log::Capture capture;
};

TEST_F(StorageTest, EnsureCreatesTheDatabaseThenFindsItThere) {
  // The URL is passed with extra slashes, and base_url() below must return it without them.
  auto first = connect_ok(couch.url() + "//", db);
  ASSERT_TRUE(first);
  EXPECT_EQ(couch.raw("GET", "/" + db).status, 200);
  EXPECT_EQ(first->base_url(), couch.url());
  auto second = connect_ok(couch.url(), db);  // 412 this time
  ASSERT_TRUE(second);

  auto loaded = capture.find("loaded enrollments from CouchDB");
  // Both connects log a load record, also when there is nothing to load. The record about
  // rewritten documents is absent, since it is written only when a document was migrated.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].field("count"), "0");
  EXPECT_EQ(loaded[0].field("migrated"), "0");
  EXPECT_FALSE(capture.contains("rewrote position-dialect docs to the fleet dialect (n)"));
  // On an empty reader the lowest slot, 0, is the free one.
  EXPECT_EQ(*run_in_loop(second->find_free_slot()), std::optional<SlotPosition>(0));
  EXPECT_EQ(*run_in_loop(second->count()), 0u);
}

TEST_F(StorageTest, LoadReadsBothDialectsMigratesAndSkipsBadDocuments) {
  const Bytes t = testing::sample_template(3);
  couch.create_db(db);
  // Of these twelve documents six load, five are skipped with a warning and one is not selected by
  // the query at all. They are written before connect, because that is when the storage reads the
  // database.
  couch.put_docs(db, {
      json{{"_id", "fleet"}, {"rut", "fleet"}, {"n", 0}, {"template_b64", testing::b64(t)}, {"type", "enrollment"}},
      json{{"_id", "bare"}, {"n", 1}},                                   // no rut, no type
      json{{"_id", "both"}, {"n", 2}, {"position", 9}},                  // fleet wins
      json{{"_id", "nulltpl"}, {"n", 3}, {"template_b64", nullptr}},
      json{{"_id", "old"}, {"position", 4}, {"template_b64", testing::b64(t)}, {"type", "enrollment"}, {"extra", 1}},
      // The plain older shape, without "type": still found and migrated.
      json{{"_id", "older"}, {"position", 5}},
      json{{"_id", "n3000"}, {"n", 3000}},
      json{{"_id", "pos3000"}, {"position", 3000}, {"type", "enrollment"}},
      json{{"_id", "badtpl"}, {"n", 6}, {"template_b64", "###"}},
      json{{"_id", "neither"}, {"type", "enrollment"}},
      json{{"_id", "ntext"}, {"n", "7"}, {"type", "enrollment"}},
      json{{"_id", "unrelated"}, {"kind", "other"}},                     // not selected by the query
  });
  auto storage = connect_ok(couch.url(), db);
  ASSERT_TRUE(storage);

  // The list comes back in slot order. "bare" takes its user id from "_id" since it has no "rut",
  // and "both" sits in slot 2 from "n", not in slot 9 from "position".
  std::vector<Enrollment> expected = {
      {"fleet", 0, t}, {"bare", 1, std::nullopt}, {"both", 2, std::nullopt}, {"nulltpl", 3, std::nullopt},
      {"old", 4, t}, {"older", 5, std::nullopt}};
  EXPECT_EQ(list(*storage), expected);

  // Slots run from 0 to 2999, so 3000 is the first value outside. Under "n" it fails while the
  // document is decoded; under "position" the document decodes and is dropped by a later range
  // check, hence the different message. A text "n" does not count as the fleet dialect, so the
  // error for "ntext" names `position`.
  struct Skip {
    std::string message;
    std::string id;
    std::string field;
    std::string value;
  } skips[] = {
      {"skipping malformed enrollment doc", "n3000", "error", "stored slot 3000 is out of range — DB corruption?"},
      {"skipping enrollment doc with out-of-range slot", "pos3000", "slot", "3000"},
      {"skipping malformed enrollment doc", "neither", "error", "missing field `position`"},
      {"skipping malformed enrollment doc", "ntext", "error", "missing field `position`"},
  };
  // Several documents share the same message, so all records with that text are searched for the
  // matching id, and the order of the skips does not matter.
  for (const auto& s : skips) {
    bool seen = false;
    for (const auto& r : capture.find(s.message))
      seen = seen || (r.field("id") == s.id && r.field(s.field) == s.value);
    EXPECT_TRUE(seen) << s.message << " " << s.id;
  }
  // Only the start of the base64 error is compared. The id is tested first, so the error field is
  // dereferenced just for the record of "badtpl".
  bool base64_skip = false;
  for (const auto& r : capture.find("skipping malformed enrollment doc"))
    base64_skip = base64_skip || (r.field("id") == "badtpl" && r.field("error")->starts_with("base64 decode failed: "));
  EXPECT_TRUE(base64_skip);

  auto rewrote = capture.find("rewrote position-dialect docs to the fleet dialect (n)");
  ASSERT_EQ(rewrote.size(), 1u);
  // The two are "old" and "older". "both" also has a "position", but its "n" already makes it a
  // fleet document, so it is not rewritten.
  EXPECT_EQ(rewrote[0].field("migrated"), "2");
  auto loaded = capture.find("loaded enrollments from CouchDB");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("count"), "6");
  EXPECT_EQ(loaded[0].field("migrated"), "2");

  // The position document was rewritten in place; skipped ones are untouched.
  auto old = couch.get_doc(db, "old");
  ASSERT_TRUE(old);
  // Revision 1 came from the seeding, so "2-" means that the migration wrote the document exactly
  // once.
  EXPECT_TRUE((*old)["_rev"].get<std::string>().starts_with("2-"));
  EXPECT_EQ((*old)["rut"], "old");
  EXPECT_EQ((*old)["n"], 4);
  EXPECT_EQ((*old)["type"], "enrollment");
  EXPECT_EQ((*old)["template_b64"], testing::b64(t));
  EXPECT_FALSE(old->contains("position"));
  // The rewrite builds the document from the enrollment and does not patch the stored one, so
  // members that an enrollment does not have, such as "extra", are lost.
  EXPECT_FALSE(old->contains("extra"));
  EXPECT_EQ(old->size(), 6u);  // _id, _rev, rut, n, template_b64, type
  // A document with an unusable slot keeps its old form, so its data remains in the database.
  EXPECT_EQ((*couch.get_doc(db, "pos3000"))["position"], 3000);
  auto older = couch.get_doc(db, "older");
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)["n"], 5);
  EXPECT_EQ((*older)["type"], "enrollment");

  // A second start has nothing left to migrate.
  capture.clear();
  // The capture was cleared before this connect, because at(0) would otherwise return the load
  // record of the first start.
  auto again = connect_ok(couch.url(), db);
  EXPECT_EQ(capture.find("loaded enrollments from CouchDB").at(0).field("migrated"), "0");
  EXPECT_EQ(list(*again), expected);
}

TEST_F(StorageTest, InsertAndDeletesWriteThrough) {
  auto storage = connect_ok(couch.url(), db);
  ASSERT_TRUE(storage);
  const Bytes t = testing::sample_template(5);
  // The three inserts cover a user without a template, an id that needs escaping together with a
  // template, and a third record that outlives the first two deletions.
  ASSERT_TRUE(run_in_loop(storage->insert({"alice", 0, std::nullopt})).has_value());
  ASSERT_TRUE(run_in_loop(storage->insert({"a/b c", 1, t})).has_value());
  ASSERT_TRUE(run_in_loop(storage->insert({"carol", 2, std::nullopt})).has_value());
  EXPECT_EQ(capture.find("enrollment inserted").back().field("count"), "3");

  // Written in the fleet dialect, keys in order, the id with "/" and " " intact.
  auto raw = couch.raw("GET", "/" + db + "/a%2Fb%20c");
  // The document is fetched with a hand-escaped path, so this check does not rely on the storage's
  // own encoding.
  ASSERT_EQ(raw.status, 200);
  auto doc = raw.json();
  EXPECT_EQ(doc["_id"], "a/b c");
  EXPECT_EQ(doc["rut"], "a/b c");
  EXPECT_EQ(doc["n"], 1);
  EXPECT_EQ(doc["template_b64"], testing::b64(t));
  EXPECT_EQ(doc["type"], "enrollment");
  // A missing template is written by leaving the member out, not as null.
  EXPECT_FALSE(couch.get_doc(db, "alice")->contains("template_b64"));

  EXPECT_EQ(*run_in_loop(storage->get_by_user("a/b c")), std::optional<Enrollment>(Enrollment{"a/b c", 1, t}));
  // Slots 0 to 2 are taken, so 3 is next. Once slot 0 has been freed below, the answer falls back
  // to 0, because the lowest gap is chosen.
  EXPECT_EQ(*run_in_loop(storage->find_free_slot()), std::optional<SlotPosition>(3));

  // Both ways of deleting remove the document as well as the cached entry, which the checks on the
  // database and on the list confirm separately.
  ASSERT_TRUE(run_in_loop(storage->delete_by_user("a/b c")).has_value());
  ASSERT_TRUE(run_in_loop(storage->delete_by_position(0)).has_value());
  EXPECT_FALSE(couch.get_doc(db, "a/b c"));
  EXPECT_FALSE(couch.get_doc(db, "alice"));
  EXPECT_TRUE(couch.get_doc(db, "carol"));
  EXPECT_EQ(list(*storage), (std::vector<Enrollment>{{"carol", 2, std::nullopt}}));
  EXPECT_EQ(*run_in_loop(storage->get_by_user("alice")), std::nullopt);
  EXPECT_EQ(*run_in_loop(storage->find_free_slot()), std::optional<SlotPosition>(0));

  // A document someone else already removed counts as deleted.
  auto rev = couch.get_doc(db, "carol")->at("_rev").get<std::string>();
  // The document is removed past the storage, so its cache still holds carol. The delete that
  // follows finds nothing in CouchDB, yet it has to succeed and clear slot 2, or the cache would
  // keep a user that no longer exists.
  ASSERT_EQ(couch.raw("DELETE", "/" + db + "/carol?rev=" + rev).status, 200);
  ASSERT_TRUE(run_in_loop(storage->delete_by_position(2)).has_value());
  EXPECT_EQ(*run_in_loop(storage->count()), 0u);

  // All gone in CouchDB too: a fresh load finds nothing.
  auto reloaded = connect_ok(couch.url(), db);
  EXPECT_TRUE(list(*reloaded).empty());
}

TEST_F(StorageTest, ConflictOnInsertIsABackendErrorAndLeavesTheCacheAlone) {
  auto storage = connect_ok(couch.url(), db);
  ASSERT_TRUE(storage);
  // The cache was filled at connect and does not know dave, so the insert passes the cache checks.
  // Its PUT then carries no revision for an existing id, which CouchDB answers with 409.
  couch.put_doc(db, json{{"_id", "dave"}, {"n", 7}});  // written behind the cache's back
  auto r = run_in_loop(storage->insert({"dave", 1, std::nullopt}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageError::Kind::Backend);
  EXPECT_TRUE(r.error().message().starts_with("backend error: CouchDB returned 409 Conflict: {")) << r.error().message();
  // The cache is changed only after CouchDB has accepted the write, so the refused insert leaves
  // no trace in the count or in slot 1.
  EXPECT_EQ(*run_in_loop(storage->count()), 0u);
  EXPECT_EQ(*run_in_loop(storage->get_by_position(1)), std::nullopt);
}

TEST_F(StorageTest, ARevocationRewritesTheRecordIntoAMarkerThatLoadsAsNoEnrollment) {
  auto storage = connect_ok(couch.url(), db);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(run_in_loop(storage->insert({"bob", 3, std::nullopt})).has_value());
  // The old revision serves only as extra text should the check on the new one fail.
  const std::string rev = couch.get_doc(db, "bob")->at("_rev").get<std::string>();
  ASSERT_TRUE(run_in_loop(storage->revoke_by_position(3)).has_value());

  // One write over the record: same id, next revision, no slot of any dialect.
  auto marker = *couch.get_doc(db, "bob");
  // "2-" shows a single overwrite: deleting the record and creating a marker afterwards would have
  // reached generation 3.
  EXPECT_TRUE(marker["_rev"].get<std::string>().starts_with("2-")) << rev;
  EXPECT_EQ(marker["type"], "revoked");
  // With neither slot member left, the marker occupies no slot, so slot 3 reads as empty while the
  // user is still known as revoked.
  EXPECT_FALSE(marker.contains("n") || marker.contains("position")) << marker.dump();
  EXPECT_EQ(*run_in_loop(storage->get_by_position(3)), std::nullopt);
  EXPECT_TRUE(*run_in_loop(storage->is_revoked("bob")));

  // A restart keeps the marker as a marker, not an enrollment and not a
  // malformed document.
  log::Capture capture;
  auto reloaded = connect_ok(couch.url(), db);
  ASSERT_TRUE(reloaded);
  // The new instance has only the database to go by, so count 0 and the revoked state must both
  // come from the stored marker.
  EXPECT_EQ(*run_in_loop(reloaded->count()), 0u);
  EXPECT_TRUE(*run_in_loop(reloaded->is_revoked("bob")));
  // The local capture hides the fixture's member of the same name and holds only what was logged
  // since the restart.
  EXPECT_FALSE(capture.contains("skipping malformed enrollment doc"));

  // Enrolling again replaces the marker; a reset removes markers.
  ASSERT_TRUE(run_in_loop(reloaded->insert({"bob", 5, std::nullopt})).has_value());
  // The marker already occupies the id "bob", and CouchDB replaces a document only when given its
  // current revision, so enrolling again has to supply it. A stored enrollment under the same id,
  // as with dave above, is a conflict instead.
  EXPECT_EQ(couch.get_doc(db, "bob")->at("n"), 5);
  EXPECT_FALSE(*run_in_loop(reloaded->is_revoked("bob")));
  ASSERT_TRUE(run_in_loop(reloaded->revoke_by_position(5)).has_value());
  ASSERT_TRUE(run_in_loop(reloaded->clear_revocations()).has_value());
  // Clearing removes the marker document itself, so the revocation would not return with the next
  // load.
  EXPECT_FALSE(couch.get_doc(db, "bob"));
  EXPECT_FALSE(*run_in_loop(reloaded->is_revoked("bob")));
}

// Markers of deleted users add up beside the records of a full reader: every
// record still loads, and so does every marker.
TEST_F(StorageTest, AFullReaderLoadsWhateverNumberOfMarkersLiesBesideItsRecords) {
  couch.create_db(db);
  std::vector<json> docs;
  // Together 3000 records and 3500 markers make 6500 documents. A single _find asks for at most
  // 6000, so the load has to go on to a second page for the remaining 500.
  for (int n = 0; n < 3000; ++n)
    docs.push_back(json{{"_id", "user" + std::to_string(n)}, {"rut", "user" + std::to_string(n)}, {"n", n},
                        {"type", "enrollment"}});
  for (int i = 0; i < 3500; ++i) docs.push_back(json{{"_id", "gone" + std::to_string(i)}, {"type", "revoked"}});
  couch.put_docs(db, docs);
  auto storage = connect_ok(couch.url(), db);
  ASSERT_TRUE(storage);
  EXPECT_EQ(*run_in_loop(storage->count()), 3000u);
  // The highest slot and, below, the first and the last marker are checked, since a load that
  // stopped after one page would lose some of the documents.
  EXPECT_EQ(run_in_loop(storage->get_by_position(2999))->value().user_id, "user2999");
  EXPECT_TRUE(*run_in_loop(storage->is_revoked("gone0")));
  EXPECT_TRUE(*run_in_loop(storage->is_revoked("gone3499")));
}

TEST(StorageRules, CacheChecksComeFirstAndSendNothing) {
  HttpPeer peer;
  // Slots 0, 1, 2 and 5 are taken, which leaves 3 as the lowest gap.
  serve_database(peer, json::array({json{{"_id", "u0"}, {"n", 0}}, json{{"_id", "u1"}, {"n", 1}},
                                    json{{"_id", "u2"}, {"n", 2}}, json{{"_id", "u5"}, {"n", 5}}}));
  auto storage = connect_ok(peer.url(), "db");
  ASSERT_TRUE(storage);
  // This is taken after connect, so the requests of the load do not count against the calls below.
  const auto requests_after_load = peer.request_count();

  // The first row breaks both rules at once, as u1 is enrolled and slot 0 is taken; the slot error
  // wins. The third asks for a free slot, so only the user rule can refuse it.
  struct Case {
    Enrollment enrollment;
    StorageError::Kind kind;
    std::string message;
  } cases[] = {
      {{"u1", 0, std::nullopt}, StorageError::Kind::SlotOccupied, "slot 0 is already occupied"},  // slot first
      {{"new", 5, std::nullopt}, StorageError::Kind::SlotOccupied, "slot 5 is already occupied"},
      {{"u2", 9, std::nullopt}, StorageError::Kind::UserAlreadyEnrolled, "user u2 is already enrolled"},
  };
  for (const auto& c : cases) {
    auto r = run_in_loop(storage->insert(c.enrollment));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Deleting an unknown user or an empty slot succeeds without doing anything, so callers may
  // repeat a delete.
  EXPECT_TRUE(run_in_loop(storage->delete_by_user("nobody")).has_value());
  EXPECT_TRUE(run_in_loop(storage->delete_by_position(4)).has_value());
  EXPECT_EQ(*run_in_loop(storage->find_free_slot()), std::optional<SlotPosition>(3));
  // The unchanged count shows that the refusals, the empty deletes and the slot search were
  // answered from the cache.
  EXPECT_EQ(peer.request_count(), requests_after_load);
}

TEST(StorageRules, FullReaderHasNoFreeSlotAndDuplicateSlotsKeepTheLaterDocument) {
  json docs = json::array();
  // The loop fills slots 0 to 2999, which is the whole reader. "late" comes as document 3001 and
  // claims slot 7, which user7 already holds.
  for (int n = 0; n < 3000; ++n) docs.push_back(json{{"_id", "user" + std::to_string(n)}, {"n", n}});
  docs.push_back(json{{"_id", "late"}, {"n", 7}});
  HttpPeer peer;
  serve_database(peer, docs);
  auto storage = connect_ok(peer.url(), "db");
  ASSERT_TRUE(storage);
  EXPECT_EQ(*run_in_loop(storage->find_free_slot()), std::nullopt);
  // The count follows occupied slots and not documents: 3001 were loaded, but two of them share
  // slot 7.
  EXPECT_EQ(*run_in_loop(storage->count()), 3000u);
  // The later document replaces the holder of the slot but leaves the older user's entry in place.
  // A lookup by user goes through the slot, so asking for "user7" returns the enrollment of
  // "late".
  EXPECT_EQ(run_in_loop(storage->get_by_position(7))->value().user_id, "late");
  // Both users still point at slot 7.
  EXPECT_EQ(run_in_loop(storage->get_by_user("user7"))->value().user_id, "late");
  EXPECT_EQ(run_in_loop(storage->get_by_user("late"))->value().position, 7);
}

TEST(StorageRules, RequestsUseEncodedIdsAndRevisions) {
  HttpPeer peer;
  serve_database(peer, json::array({json{{"_id", "x/y z"}, {"n", 0}}}));
  // The handler answers the two requests of connect. These three replies are then used in order by
  // the GET and DELETE of the deletion and by the PUT of the insert.
  peer.enqueue(PeerResponse::json(200, R"({"_id":"x/y z","_rev":"1-a+b","n":0})"));
  peer.enqueue(PeerResponse::json(200, R"({"ok":true})"));
  peer.enqueue(PeerResponse::json(201, R"({"ok":true})"));
  auto storage = connect_ok(peer.url() + "/", "db");
  ASSERT_TRUE(storage);
  ASSERT_TRUE(run_in_loop(storage->delete_by_user("x/y z")).has_value());
  ASSERT_TRUE(run_in_loop(storage->insert({"Az09-._~", 1, std::nullopt})).has_value());

  auto requests = peer.requests();
  // The five are the PUT and _find of connect, the GET and DELETE of the deletion, and the PUT of
  // the insert. One document is far below the page limit, so no second _find follows.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].line(), "PUT /db");
  EXPECT_EQ(requests[1].line(), "POST /db/_find");
  // The query is compared as parsed JSON, so the order of its members is free. The body of the
  // insert is compared as text below, which does fix the order.
  EXPECT_EQ(json::parse(requests[1].body),
            json::parse(R"({"selector":{"$or":[{"type":"enrollment"},{"n":{"$exists":true}},{"position":{"$exists":true}},{"type":"revoked"}]},"limit":6000,"skip":0})"));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[2].line(), "GET /db/x%2Fy%20z");
  // The revision is escaped too: a bare "+" in a query string can be read as a space, and "1-a b"
  // would match no revision.
  EXPECT_EQ(requests[3].line(), "DELETE /db/x%2Fy%20z?rev=1-a%2Bb");
  // The characters "-", ".", "_" and "~" are unreserved in URLs and stay as they are.
  EXPECT_EQ(requests[4].line(), "PUT /db/Az09-._~");
  EXPECT_EQ(requests[4].body, R"({"_id":"Az09-._~","rut":"Az09-._~","n":1,"type":"enrollment"})");
}

TEST(StorageRules, FailedWritesAreBackendErrorsAndTheCacheKeepsItsState) {
  HttpPeer peer;
  serve_database(peer, json::array({json{{"_id", "u0"}, {"n", 0}}}));
  // The replies are used up in this order, so the calls below have to keep the sequence insert,
  // delete by position, delete by user.
  peer.enqueue(PeerResponse::json(500, "boom"));                                  // insert PUT
  peer.enqueue(PeerResponse::json(200, R"({"_id":"u0","_rev":"1-a","n":0})"));  // delete GET
  peer.enqueue(PeerResponse::truncated(500, "cut"));                              // delete DELETE
  peer.enqueue(PeerResponse::json(503, "down"));                                 // delete GET
  auto storage = connect_ok(peer.url(), "db");
  ASSERT_TRUE(storage);

  auto inserted = run_in_loop(storage->insert({"u1", 1, std::nullopt}));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), "backend error: CouchDB returned 500 Internal Server Error: boom");
  auto deleted = run_in_loop(storage->delete_by_position(0));
  ASSERT_FALSE(deleted.has_value());
  // The DELETE reply breaks off inside its body, so the message ends after the status and "cut" is
  // missing.
  EXPECT_EQ(deleted.error().message(), "backend error: CouchDB returned 500 Internal Server Error: ");
  // The failed delete left u0 in the cache, so this second attempt still goes to CouchDB and does
  // not end as a delete of an unknown user.
  deleted = run_in_loop(storage->delete_by_user("u0"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "backend error: CouchDB returned 503 Service Unavailable: down");
  EXPECT_EQ(list(*storage), (std::vector<Enrollment>{{"u0", 0, std::nullopt}}));
}

TEST(StorageRules, RefusedMigrationKeepsTheEnrollmentForThisRun) {
  HttpPeer peer;
  // Only the first entry is usable. The second is not an object, and the third has a number as its
  // "_id", which counts as having no id.
  serve_database(peer, json::array({json{{"_id", "old"}, {"_rev", "1-x"}, {"position", 3}}, json("not an object"),
                                    json{{"_id", 42}, {"n", 1}}}));
  // This conflict answers the PUT with which the migration tries to rewrite "old".
  peer.enqueue(PeerResponse::json(409, R"({"error":"conflict"})"));
  log::Capture capture;
  auto storage = connect_ok(peer.url(), "db");
  ASSERT_TRUE(storage);
  // The enrollment is cached in slot 3 although its rewrite was refused; only the stored form
  // stays old.
  EXPECT_EQ(list(*storage), (std::vector<Enrollment>{{"old", 3, std::nullopt}}));

  auto warned = capture.find("could not migrate position-dialect doc — will retry next boot");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("id"), "old");
  EXPECT_EQ(warned[0].field("error"), R"(CouchDB returned 409 Conflict: {"error":"conflict"})");
  EXPECT_FALSE(capture.contains("rewrote position-dialect docs to the fleet dialect (n)"));
  auto malformed = capture.find("skipping malformed enrollment doc");
  ASSERT_EQ(malformed.size(), 2u);
  EXPECT_EQ(malformed[0].field("id"), "<no _id>");
  EXPECT_EQ(malformed[1].field("id"), "<no _id>");
  // The rewrite carried the revision so that CouchDB replaces the old document.
  auto put = peer.requests().at(2);
  // Index 2 is the rewrite, after the PUT and the _find of connect.
  EXPECT_EQ(put.line(), "PUT /db/old");
  EXPECT_EQ(put.body, R"({"_id":"old","_rev":"1-x","rut":"old","n":3,"type":"enrollment"})");
}

TEST(StorageRules, ConnectFailures) {
  HttpPeer peer;
  const std::string closed = "http://user:pw@127.0.0.1:" + std::to_string(testing::free_tcp_port());
  // Connect sends the PUT that ensures the database and then _find, and the answers are listed in
  // that order. 201 and 412 both let it go on; 401 stops it at once, so that case has a single
  // answer.
  struct Case {
    std::string name;
    std::vector<PeerResponse> answers;
    couchdb::CouchDbError::Kind kind;
    std::string message_start;
  } cases[] = {
      {"ensure_refused", {PeerResponse::json(401, R"({"error":"unauthorized"})")},
       couchdb::CouchDbError::Kind::UnexpectedStatus, R"(CouchDB returned 401 Unauthorized: {"error":"unauthorized"})"},
      {"find_refused", {PeerResponse::json(201, "{}"), PeerResponse::json(400, "bad query")},
       couchdb::CouchDbError::Kind::UnexpectedStatus, "CouchDB returned 400 Bad Request: bad query"},
      {"find_not_json", {PeerResponse::json(412, "{}"), PeerResponse::json(200, "<html>")},
       couchdb::CouchDbError::Kind::Decode, "HTTP error: error decoding response body: "},
      {"find_without_docs", {PeerResponse::json(412, "{}"), PeerResponse::json(200, R"({"rows":[]})")},
       couchdb::CouchDbError::Kind::Decode, "HTTP error: error decoding response body: missing field `docs`"},
      {"find_body_unreadable", {PeerResponse::json(412, "{}"), PeerResponse::truncated(200, R"({"docs":[)")},
       couchdb::CouchDbError::Kind::Http, "HTTP error: POST http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // The cases share one peer, so each must use up exactly the answers it queues; one left over
    // would be served to the next case.
    for (const auto& a : c.answers) peer.enqueue(a);
    auto r = run_in_loop(CouchDbStorage::connect(peer.url(), "db"));
    ASSERT_FALSE(r.has_value()) << c.name;
    // A complete body that makes no sense is a Decode error, while one that breaks off in transfer
    // is an Http error naming the request.
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().message();
  }
  auto unreachable = run_in_loop(CouchDbStorage::connect(closed, "db"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, couchdb::CouchDbError::Kind::Http);
  // Nothing listens on the port, so connect already fails at its first request, the PUT.
  EXPECT_TRUE(unreachable.error().message().starts_with("HTTP error: PUT http://127.0.0.1:"))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("pw"), std::string::npos);
}

TEST(StorageRules, DebugRenderingNamesTheFieldsWithoutCredentials) {
  HttpPeer peer;
  serve_database(peer, json::array());
  std::string url = peer.url();
  url.insert(7, "user:pw@");
  auto storage = connect_ok(url, "db");
  ASSERT_TRUE(storage);
  // The expected base_url is the peer's plain address, so the user and password given to connect
  // must be gone from the rendering. The cache shows just its entry counts, which keeps user ids
  // out of it as well.
  EXPECT_EQ(storage->debug_string(),
            "CouchDbStorage { client: HttpClient { timeout: None }, base_url: \"" + peer.url() +
                "\", db: \"db\", cache: EnrollmentCache { by_slot: 0 entries, by_user: 0 entries } }");
}

}  // namespace
}  // namespace whorlnode::storage
