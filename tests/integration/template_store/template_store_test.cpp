// CouchDbTemplateStore against PouchDB Server (and a scripted peer for refused
// statuses, unreadable bodies and paged answers).

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/couch_fault_proxy.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/pouchdb_templates.hpp"
#include "support/test_helpers.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::template_store {
namespace {

using nlohmann::json;
using testing::b64;
using testing::data_packet;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;
using testing::pickle_of;
using testing::PickleOpcode;
using testing::PouchDbServer;
using testing::run_in_loop;
using testing::sample_template;

// Unwraps the result of connect for the tests. A failed connect is recorded with ADD_FAILURE,
// since the fatal ASSERT macros cannot be used in a function that returns a value, and nullptr is
// returned. Callers therefore check the pointer with ASSERT_TRUE before they use it.
std::shared_ptr<CouchDbTemplateStore> connect_ok(const std::string& url, const std::string& db) {
  auto store = run_in_loop(CouchDbTemplateStore::connect(url, db));
  if (!store) ADD_FAILURE() << store.error().message();
  return store ? *store : nullptr;
}

// Gives each test its own database name on one shared server, so documents of one test do not show
// up in another. Tests that seed documents call create_db before connecting; the others leave the
// creation to connect.
class TemplateStoreTest : public ::testing::Test {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();
  // Initialised through couch, so it must stay declared after it: members are initialised in the
  // order of declaration.
  std::string db = couch.fresh_db("templates");
  // Lives as long as one test, which is what lets the tests below assert exact numbers of log
  // records.
  log::Capture capture;
};

TEST_F(TemplateStoreTest, SaveThenGetRoundTripsAndHasAnySeesIt) {
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);
  // Asks the server directly, past the store, to show that connect itself has created the
  // database.
  EXPECT_EQ(couch.raw("GET", "/" + db).status, 200);
  EXPECT_FALSE(*run_in_loop(store->has_any()));
  // An unknown user is a successful result holding nullopt, not an error. The outer dereference
  // unwraps the result, the comparison looks at the optional inside.
  EXPECT_EQ(*run_in_loop(store->get("nobody")), std::nullopt);

  const Bytes t = sample_template(1);
  // The id holds a slash and a space, so the round trip works only if the store encodes it into a
  // single path segment.
  ASSERT_TRUE(run_in_loop(store->save("a/b c", t)).has_value());
  auto doc = couch.get_doc(db, "a/b c");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["template"], b64(t));
  EXPECT_EQ((*doc)["format"], "raw");
  EXPECT_EQ((*doc)["enabled"], true);
  // at(0) throws when no such record was captured, so a missing log line fails the test instead of
  // reading past the end.
  EXPECT_EQ(capture.find("template saved").at(0).field("user_id"), "a/b c");

  EXPECT_EQ(*run_in_loop(store->get("a/b c")), std::optional<Bytes>(t));
  auto found = capture.find("template found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].field("len"), "498");
  EXPECT_TRUE(*run_in_loop(store->has_any()));

  // A second save replaces the document (its revision carried over).
  const Bytes t2 = sample_template(2);
  ASSERT_TRUE(run_in_loop(store->save("a/b c", t2)).has_value());
  // A CouchDB revision starts with its generation: the first save made "1-...", and a second write
  // to the same document makes "2-...".
  EXPECT_TRUE(couch.get_doc(db, "a/b c")->at("_rev").get<std::string>().starts_with("2-"));
  EXPECT_EQ(*run_in_loop(store->get("a/b c")), std::optional<Bytes>(t2));

  // A second connect finds the database there (412).
  EXPECT_TRUE(connect_ok(couch.url() + "/", db));
}

// A legacy document becomes a raw one; a disabled one is the site's word
// that the person is out everywhere, and a save does not switch it back on.
TEST_F(TemplateStoreTest, SaveTurnsALegacyDocumentIntoARawOneAndLeavesADisabledOneAlone) {
  const Bytes t = sample_template(4);
  couch.create_db(db);
  // The legacy form has no format member, and its template is the base64 of a pickle wrapped
  // around a data packet, which in turn holds the template.
  couch.put_doc(db, json{{"_id", "legacy"}, {"template", b64(pickle_of(data_packet(t), PickleOpcode::BinBytes))}});
  couch.put_doc(db, json{{"_id", "off"}, {"template", b64(t)}, {"format", "raw"}, {"enabled", false}});
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);

  EXPECT_EQ(*run_in_loop(store->get("legacy")), std::optional<Bytes>(t));
  // A disabled user and an unknown one look the same through get; is_disabled, checked below, is
  // what tells them apart.
  EXPECT_EQ(*run_in_loop(store->get("off")), std::nullopt);
  EXPECT_EQ(capture.find("template disabled — treating as absent").at(0).field("user_id"), "off");
  EXPECT_EQ(*run_in_loop(store->is_disabled("off")), true);
  EXPECT_EQ(*run_in_loop(store->is_disabled("legacy")), false);
  EXPECT_EQ(*run_in_loop(store->is_disabled("nobody")), false);

  const Bytes fresh = sample_template(5);
  ASSERT_TRUE(run_in_loop(store->save("legacy", fresh)).has_value());
  auto doc = *couch.get_doc(db, "legacy");
  // The generation went from 1 to 2, so the legacy document was updated in place under its own id.
  EXPECT_TRUE(doc["_rev"].get<std::string>().starts_with("2-"));
  EXPECT_EQ(doc["format"], "raw");
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(*run_in_loop(store->get("legacy")), std::optional<Bytes>(fresh));

  // The save has to report the refusal as an error: a caller told of success would believe the new
  // template is in force.
  auto refused = run_in_loop(store->save("off", fresh));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "template store backend error: template of off is disabled in the store; not replaced");
  auto off = *couch.get_doc(db, "off");
  // Still generation 1, so nothing was written at all. Even a write with identical content would
  // have raised the revision.
  EXPECT_TRUE(off["_rev"].get<std::string>().starts_with("1-"));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["template"], b64(t));
}

// Eleven documents, each one case for the list: four are returned, two are disabled and only
// counted, and five are unreadable and bring one warning each. None of the bad ones may make the
// list as a whole fail.
TEST_F(TemplateStoreTest, ListKeepsEnabledReadableDocumentsAndCountsTheRest) {
  const Bytes raw = sample_template(10), legacy42 = sample_template(11), legacy96 = sample_template(12),
              bare = sample_template(13);
  Bytes bad_checksum = data_packet(sample_template(14));
  // XOR with 0xFF inverts all bits of the byte, so it surely differs from what data_packet wrote.
  // The pickle around the packet stays well formed, and it is the packet inside that is rejected.
  bad_checksum[502] ^= 0xFF;
  couch.create_db(db);
  // "off2" is both disabled and undecodable. It must be counted as disabled without a warning,
  // which pins the order: enabled is looked at before the template is decoded.
  couch.put_docs(db, {
      json{{"_id", "raw"}, {"template", b64(raw)}, {"format", "raw"}},
      json{{"_id", "legacy42"}, {"template", b64(pickle_of(data_packet(legacy42), PickleOpcode::BinBytes))}},
      json{{"_id", "legacy96"},
           {"template", b64(pickle_of(data_packet(legacy96), PickleOpcode::EightByteLength))},
           {"format", nullptr}},
      json{{"_id", "bare"}, {"template", b64(bare)}, {"enabled", true}},
      json{{"_id", "off1"}, {"template", b64(raw)}, {"format", "raw"}, {"enabled", false}},
      json{{"_id", "off2"}, {"template", "garbage that is never decoded"}, {"enabled", false}},
      json{{"_id", "no_template"}, {"format", "raw"}},
      json{{"_id", "upper"}, {"template", b64(raw)}, {"format", "RAW"}},
      json{{"_id", "short"}, {"template", b64(Bytes(497, 1))}, {"format", "raw"}},
      json{{"_id", "badsum"}, {"template", b64(pickle_of(bad_checksum, PickleOpcode::BinBytes))}},
      json{{"_id", "badb64"}, {"template", "@@@@"}},
  });
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);
  auto listed = run_in_loop(store->list());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();

  // A map makes the comparison independent of order. It would also hide an id listed twice, which
  // the logged count of 4 below would reveal.
  std::map<std::string, Bytes> got;
  for (auto& e : *listed) got[e.user_id] = e.template_bytes;
  std::map<std::string, Bytes> expected = {{"raw", raw}, {"legacy42", legacy42}, {"legacy96", legacy96}, {"bare", bare}};
  EXPECT_EQ(got, expected);

  auto loaded = capture.find("loaded templates from user_templates DB");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("count"), "4");
  EXPECT_EQ(loaded[0].field("legacy"), "3");  // both pickles and the bare legacy bytes
  EXPECT_EQ(capture.find("skipped disabled templates").at(0).field("skipped_disabled"), "2");
  // Pairs each warning with the one document that must cause it. Asking for exactly one record per
  // message also shows that no other document falls into the same category.
  struct Warned {
    std::string message;
    std::string id;
  } warned[] = {{"skipping malformed template doc", "no_template"},
                {"skipping template with unknown format", "upper"},
                {"skipping raw template with wrong size", "short"},
                {"skipping legacy template doc with unreadable pickle", "badsum"},
                {"skipping template doc with invalid base64", "badb64"}};
  for (const auto& w : warned) {
    auto records = capture.find(w.message);
    ASSERT_EQ(records.size(), 1u) << w.message;
    EXPECT_EQ(records[0].field("id"), w.id);
  }
  EXPECT_EQ(capture.find("skipping malformed template doc")[0].field("error"), "missing field `template`");
  // Only the two pickles log this line. The bare document counts as legacy in the total of 3
  // above, but there is no pickle to decode in it.
  EXPECT_EQ(capture.find("decoded legacy pickle template").size(), 2u);
  EXPECT_FALSE(capture.contains("template list may be truncated — consider pruning orphaned docs"));
}

// get_many, and the answers the list gives with its templates, answer and
// log per user as get does.
TEST_F(TemplateStoreTest, GetManyAndTheListAnswerAndLogAsGetDoesWhenEachAnswerIsTaken) {
  // The users cover every kind of answer: readable in three forms, disabled, malformed, deleted
  // and never stored. The same users are asked for by get, get_many and list_with, and the three
  // transcripts must be equal.
  const Bytes raw = sample_template(20), legacy = sample_template(21), bare = sample_template(22);
  couch.create_db(db);
  couch.put_docs(db, {
      json{{"_id", "raw"}, {"template", b64(raw)}, {"format", "raw"}},
      json{{"_id", "legacy"}, {"template", b64(pickle_of(data_packet(legacy), PickleOpcode::BinBytes))}},
      json{{"_id", "bare"}, {"template", b64(bare)}},
      json{{"_id", "off"}, {"template", b64(raw)}, {"format", "raw"}, {"enabled", false}},
      json{{"_id", "no_template"}, {"format", "raw"}},
      json{{"_id", "upper"}, {"template", b64(raw)}, {"format", "RAW"}},
      json{{"_id", "short"}, {"template", b64(Bytes(497, 1))}, {"format", "raw"}},
      json{{"_id", "badb64"}, {"template", "@@@@"}},
      json{{"_id", "a/b c"}, {"template", b64(raw)}, {"format", "raw"}},
  });
  // CouchDB deletes a document only when given its current revision, so the one returned by
  // put_doc is kept. The deletion leaves a tombstone behind, a different state from "nobody",
  // which never existed; both must read as "none".
  const std::string rev = couch.put_doc(db, json{{"_id", "gone"}, {"template", b64(raw)}, {"format", "raw"}});
  ASSERT_EQ(couch.raw("DELETE", "/" + db + "/gone?rev=" + rev).status, 200);
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);
  // The order matters: answers are matched to users by position, and the checks at the end pick
  // entries by index, such as 4 for "no_template" and 9 for "gone".
  const std::vector<UserId> users = {"raw",   "legacy", "bare",   "off",   "no_template", "upper",
                                     "short", "badb64", "a/b c", "gone", "nobody"};
  // Folds the three possible outcomes, error, template and nothing, into one string, so that whole
  // runs can be compared with a single EXPECT_EQ.
  auto text = [](const TemplateStoreResult<std::optional<Bytes>>& r) -> std::string {
    if (!r) return r.error().message();
    return *r ? "template of " + std::to_string((*r)->size()) + " bytes" : "none";
  };

  // Per user: the answer and the log lines of that answer alone.
  std::vector<std::pair<std::string, std::vector<std::string>>> one_by_one, batched;
  for (const auto& user : users) {
    capture.clear();
    auto answer = run_in_loop(store->get(user));
    one_by_one.emplace_back(text(answer), testing::log_lines(capture.records()));
  }
  capture.clear();
  auto answers = run_in_loop(store->get_many(users));
  EXPECT_TRUE(capture.records().empty());  // nothing is decoded before it is taken
  ASSERT_EQ(answers.size(), users.size());
  // Each answer is taken by itself with the capture cleared before it, so the lines recorded
  // belong to that user alone. Taking several before reading the log would mix them.
  for (auto& answer : answers) {
    capture.clear();
    auto taken = run_in_loop(answer.take());
    batched.emplace_back(text(taken), testing::log_lines(capture.records()));
  }

  EXPECT_EQ(batched, one_by_one);

  // One call gives both the full list and an answer per requested user. The answers must match
  // those of get, and the templates those of a plain list, entry by entry and in the same order.
  auto listed = run_in_loop(store->list_with(users));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->answers.size(), users.size());
  std::vector<std::pair<std::string, std::vector<std::string>>> from_list;
  for (auto& answer : listed->answers) {
    capture.clear();
    auto taken = run_in_loop(answer.take());
    from_list.emplace_back(text(taken), testing::log_lines(capture.records()));
  }
  EXPECT_EQ(from_list, one_by_one);
  auto list = run_in_loop(store->list());
  ASSERT_TRUE(list);
  ASSERT_EQ(listed->templates.size(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ(listed->templates[i].user_id, (*list)[i].user_id);
    EXPECT_EQ(listed->templates[i].template_bytes, (*list)[i].template_bytes);
  }

  EXPECT_EQ(batched[0].first, "template of 498 bytes");
  EXPECT_EQ(batched[1].second.size(), 2u);  // "decoded legacy pickle template", "template found"
  EXPECT_EQ(batched[4].first,
            "template store backend error: error decoding response body: missing field `template`");
  EXPECT_EQ(batched[9].first, "none");  // deleted
  // A document that exists but cannot be read is an error for that user,
  // never "none" (which reads as revoked), with one warning naming it.
  EXPECT_EQ(batched[5].first,
            "template store backend error: template doc upper cannot be read: unknown format \"RAW\"");
  EXPECT_EQ(batched[6].first,
            "template store backend error: template doc short cannot be read: raw template of 497 bytes, expected 498");
  EXPECT_EQ(batched[7].first, "template store backend error: template doc badb64 cannot be read: invalid base64");
  for (const std::size_t i : {5U, 6U, 7U}) EXPECT_EQ(batched[i].second.size(), 1U) << users[i];
}

// has_any asks whether the database holds documents, not whether one of them is usable: here it is
// true while the list is empty. A caller must not take true to mean that list returns something.
TEST_F(TemplateStoreTest, HasAnyCountsDocumentsOfAnyKind) {
  couch.create_db(db);
  couch.put_doc(db, json{{"_id", "off"}, {"template", "x"}, {"enabled", false}});
  couch.put_doc(db, json{{"_id", "junk"}, {"nothing", true}});
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);
  EXPECT_TRUE(*run_in_loop(store->has_any()));
  EXPECT_TRUE(run_in_loop(store->list())->empty());
}

// A fleet's shared store outgrows any one answer: every document is read, in
// pages, and nothing warns of a ceiling.
TEST_F(TemplateStoreTest, ListReadsTwelveThousandDocumentsWhole) {
  couch.create_db(db);
  const std::string t = b64(sample_template(9));
  std::vector<json> docs;
  // The ids are padded to five digits, so that "u00002" sorts before "u00010" and the order of the
  // strings is the order of the numbers.
  for (int i = 0; i < 12000; ++i)
    docs.push_back(json{{"_id", fmt::format("u{:05}", i)}, {"template", t}, {"format", "raw"}});
  // The last document gets a template of its own, so the check of back() below shows that the end
  // of the store was really read with its own content.
  docs.back()["template"] = b64(sample_template(10));
  docs[11000]["enabled"] = false;
  // A design document comes back from _all_docs like any other row. It has no template member, so
  // it must be passed over before the check that warns of malformed documents.
  docs.push_back(json{{"_id", "_design/by_user"}, {"views", json::object()}});
  couch.put_docs(db, docs);
  auto store = connect_ok(couch.url(), db);
  ASSERT_TRUE(store);

  auto listed = run_in_loop(store->list());

  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // 12000 user documents less the disabled one at index 11000; the design document is not counted
  // either.
  ASSERT_EQ(listed->size(), 11999u);
  // is_sorted accepts equal neighbours, so a row read twice at a page boundary would pass here;
  // the exact size above is what rules that out.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const auto& a, const auto& b) { return a.user_id < b.user_id; }));
  EXPECT_EQ(listed->back().user_id, "u11999");
  EXPECT_EQ(listed->back().template_bytes, sample_template(10));
  EXPECT_EQ(capture.find("loaded templates from user_templates DB").at(0).field("count"), "11999");
  EXPECT_EQ(capture.find("skipped disabled templates").at(0).field("skipped_disabled"), "1");
  EXPECT_FALSE(capture.contains("skipping malformed template doc"));  // the design document is no template
}

// Pages follow one another from the last id seen, which the next page
// starts with again and which is dropped there; a page that fails fails the
// list (nothing of a partial store may look like the whole store).
TEST(TemplateStoreRules, ListPagesByLastIdAndFailsWithAFailedPage) {
  const std::string t = b64(sample_template(9));
  // Builds one row in the shape _all_docs gives with include_docs: the id appears as id, as key
  // and as _id in the document.
  auto row = [&](const std::string& id) {
    return json{{"id", id}, {"key", id}, {"value", {{"rev", "1-a"}}},
                {"doc", {{"_id", id}, {"template", t}, {"format", "raw"}}}};
  };
  auto page = [&](std::vector<std::string> ids) {
    json rows = json::array();
    for (const auto& id : ids) rows.push_back(row(id));
    return PeerResponse::json(200, json{{"total_rows", 5}, {"offset", 0}, {"rows", rows}}.dump());
  };
  HttpPeer peer;
  auto client = couchdb::HttpClient::create();
  ASSERT_TRUE(client);
  // Built directly rather than through connect, so no PUT for the database is sent and the first
  // request the peer sees is the first page. The last argument sets the page size to 2.
  CouchDbTemplateStore store(couchdb::Database(*client, peer.url(), "tpl"), 2);
  peer.enqueue(page({"a", "b/c"}));
  // Follow-up pages ask for one row more than the page size, because the first row repeats the
  // last id seen: "b/c" is dropped here and "d" and "e" are new. The page after this has two rows
  // for a limit of three, and no fourth request follows.
  peer.enqueue(page({"b/c", "d", "e"}));
  peer.enqueue(page({"e", "f"}));

  auto listed = run_in_loop(store.list());

  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& t : *listed) ids.push_back(t.user_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b/c", "d", "e", "f"}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].line(), "GET /tpl/_all_docs?include_docs=true&limit=2");
  // startkey is a JSON value, so the id is sent with its quotes, and quotes and slash are
  // percent-encoded: "b/c" becomes %22b%2Fc%22.
  EXPECT_EQ(requests[1].line(), "GET /tpl/_all_docs?include_docs=true&limit=3&startkey=%22b%2Fc%22");
  EXPECT_EQ(requests[2].line(), "GET /tpl/_all_docs?include_docs=true&limit=3&startkey=%22e%22");

  // This page is full at two rows, so another is asked for, and that one fails. The two templates
  // already read must not be returned as a result.
  peer.enqueue(page({"a", "b"}));
  peer.enqueue(PeerResponse::json(500, "later"));
  auto failed = run_in_loop(store.list());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "template store backend error: CouchDB returned 500 Internal Server Error: later");
}

// The document a page ended with is deleted before the next page is asked
// for: the document after it is still listed (a user listed as absent would
// be removed from every reader).
TEST_F(TemplateStoreTest, ADocumentDeletedAtAPageBoundaryLosesNoOther) {
  couch.create_db(db);
  const std::string t = b64(sample_template(9));
  std::vector<json> docs;
  for (const char* id : {"a", "b", "c", "d", "e"}) docs.push_back(json{{"_id", id}, {"template", t}, {"format", "raw"}});
  couch.put_docs(db, docs);
  // The store talks to the server through the proxy, while the test's own reads and deletes go
  // straight to couch and do not trigger the hook.
  testing::CouchFaultProxy proxy(couch.url());
  std::atomic<bool> deleted{false};
  proxy.set_hook([&](const PeerRequest& request) {
    // Later pages carry startkey too, so exchange(true) limits the deletion to the first of them.
    // The first page has no startkey and leaves the flag untouched, thanks to the short circuit.
    if (request.line().find("startkey") != std::string::npos && !deleted.exchange(true)) {
      // The first page held "a" and "b", so the second starts at "b", which is deleted before the
      // request goes on. The server then answers with "c", "d" and "e". The store must compare the
      // first row with the last id before dropping it: dropping it blindly would lose "c".
      auto b = couch.get_doc(db, "b");
      if (b) couch.raw("DELETE", "/" + db + "/b?rev=" + (*b)["_rev"].get<std::string>());
    }
    return testing::HookedRequest{};
  });
  auto client = couchdb::HttpClient::create();
  ASSERT_TRUE(client);
  CouchDbTemplateStore store(couchdb::Database(*client, proxy.url(), db), 2);

  auto listed = run_in_loop(store.list());

  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Without this the test could pass with the hook never having fired, having checked nothing
  // about deletions.
  ASSERT_TRUE(deleted.load());
  std::vector<std::string> ids;
  for (const auto& item : *listed) ids.push_back(item.user_id);
  // "b" is still listed, because the first page had delivered it before it was deleted.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(TemplateStoreRules, FailuresBecomeBackendErrors) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(412, "{}"));  // connect
  auto store = connect_ok(peer.url(), "templates");
  ASSERT_TRUE(store);
  const std::string prefix = "template store backend error: ";

  // One failure per row: the peer's answers in the order the call will ask for them, the call
  // itself, and how its message must begin. Only the beginning is compared, since transport errors
  // go on with a port and details that vary.
  struct Case {
    std::string name;
    // As many answers as the call makes requests. A save reads before it writes, so
    // "save_conflict" needs two: 404 for the read, then 409 for the write.
    std::vector<PeerResponse> answers;
    std::function<std::string(CouchDbTemplateStore&)> run;
    std::string expected_start;
  } cases[] = {
      {"get_500", {PeerResponse::json(500, "boom")},
       [](auto& s) { return run_in_loop(s.get("u")).error().message(); },
       prefix + "CouchDB returned 500 Internal Server Error: boom"},
      {"get_500_unreadable", {PeerResponse::truncated(500, "bo")},
       [](auto& s) { return run_in_loop(s.get("u")).error().message(); },
       prefix + "CouchDB returned 500 Internal Server Error: "},
      {"get_not_a_template_doc", {PeerResponse::json(200, R"({"_id":"u","format":"raw"})")},
       [](auto& s) { return run_in_loop(s.get("u")).error().message(); },
       prefix + "error decoding response body: missing field `template`"},
      {"get_repeated_member", {PeerResponse::json(200, R"({"_id":"u","template":"AA==","template":"AA=="})")},
       [](auto& s) { return run_in_loop(s.get("u")).error().message(); },
       prefix + "error decoding response body: duplicate member"},
      {"get_body_unreadable", {PeerResponse::truncated(200, "{")},
       [](auto& s) { return run_in_loop(s.get("u")).error().message(); }, prefix + "GET http://127.0.0.1:"},
      {"save_read_refused", {PeerResponse::json(401, "who")},
       [](auto& s) { return run_in_loop(s.save("u", Bytes(498))).error().message(); },
       prefix + "CouchDB returned 401 Unauthorized: who"},
      {"save_conflict", {PeerResponse::json(404, "{}"), PeerResponse::json(409, R"({"error":"conflict"})")},
       [](auto& s) { return run_in_loop(s.save("u", Bytes(498))).error().message(); },
       prefix + R"(CouchDB returned 409 Conflict: {"error":"conflict"})"},
      {"list_refused", {PeerResponse::json(400, "bad")},
       [](auto& s) { return run_in_loop(s.list()).error().message(); }, prefix + "CouchDB returned 400 Bad Request: bad"},
      {"list_not_find_reply", {PeerResponse::json(200, "[]")},
       [](auto& s) { return run_in_loop(s.list()).error().message(); },
       prefix + "error decoding response body: expected a JSON object, found array"},
      {"has_any_refused", {PeerResponse::json(503, "")},
       [](auto& s) { return run_in_loop(s.has_any()).error().message(); },
       prefix + "CouchDB returned 503 Service Unavailable: "},
  };
  // All cases share one store and one peer, so each call has to use up exactly the answers queued
  // for it. A leftover would be served to the next case and make that one fail instead.
  for (const auto& c : cases) {
    for (const auto& a : c.answers) peer.enqueue(a);
    std::string message = c.run(*store);
    EXPECT_TRUE(message.starts_with(c.expected_start)) << c.name << ": " << message;
  }
  // Nothing listens on a free port, so the connection itself fails. The message names a PUT
  // because creating the database is the first thing connect does.
  auto failed = run_in_loop(CouchDbTemplateStore::connect("http://127.0.0.1:" + std::to_string(testing::free_tcp_port()), "t"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with(prefix + "PUT http://127.0.0.1:")) << failed.error().message();
}

// get_many has no error of its own to return: it gives one answer per user even when the request
// failed, and the failure comes out when each answer is taken. Callers that check only the number
// of answers will miss it.
TEST(TemplateStoreRules, AFailedBatchIsTheAnswerOfEachOfItsUsers) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(412, "{}"));  // connect
  auto store = connect_ok(peer.url(), "tpl");
  ASSERT_TRUE(store);
  // A single answer is queued for two users, as the batch is one request.
  peer.enqueue(PeerResponse::json(503, "later"));
  auto answers = run_in_loop(store->get_many({"a", "b"}));
  ASSERT_EQ(answers.size(), 2u);
  for (auto& answer : answers) {
    auto taken = run_in_loop(answer.take());
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message(), "template store backend error: CouchDB returned 503 Service Unavailable: later");
  }
  EXPECT_EQ(peer.request_lines().back(), "POST /tpl/_all_docs?include_docs=true");
}

TEST(TemplateStoreRules, SaveSendsTheKnownRevisionAndTheRawDocument) {
  HttpPeer peer;
  // The queue follows the order of requests: connect creates the database, save reads the document
  // and then writes it, and has_any runs its query.
  peer.enqueue(PeerResponse::json(201, "{}"));
  peer.enqueue(PeerResponse::json(200, R"({"_id":"x/y","_rev":"7-abc","template":"AA=="})"));
  peer.enqueue(PeerResponse::json(201, "{}"));
  peer.enqueue(PeerResponse::json(200, R"({"docs":[]})"));
  auto store = connect_ok(peer.url(), "templates");
  ASSERT_TRUE(store);
  ASSERT_TRUE(run_in_loop(store->save("x/y", Bytes{1, 2, 3})).has_value());  // no size check on save
  EXPECT_FALSE(*run_in_loop(store->has_any()));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The slash must be sent as %2F: left as it is, CouchDB would read the path as attachment "y" of
  // document "x".
  EXPECT_EQ(requests[1].line(), "GET /templates/x%2Fy");
  EXPECT_EQ(requests[2].line(), "PUT /templates/x%2Fy");
  // Compared as text, so the order of the members is fixed too. "7-abc" comes from the read just
  // before; without it CouchDB would answer an existing document with a conflict. "AQID" is the
  // base64 of the bytes 1, 2, 3.
  EXPECT_EQ(requests[2].body, R"({"_id":"x/y","_rev":"7-abc","template":"AQID","format":"raw","enabled":true})");
  // Both sides are parsed, so here the order of members does not matter. Null sorts before every
  // string, so the selector matches any id, and one hit is enough to answer has_any.
  EXPECT_EQ(json::parse(requests[3].body),
            json::parse(R"({"selector":{"_id":{"$gt":null}},"fields":["_id"],"limit":1})"));
  EXPECT_EQ(store->debug_string(),
            "CouchDbTemplateStore { client: HttpClient { timeout: None }, base_url: \"" + peer.url() +
                "\", db: \"templates\" }");
}

}  // namespace
}  // namespace whorlnode::template_store
