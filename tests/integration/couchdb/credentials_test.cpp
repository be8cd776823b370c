// Credentials given as user-info of the base URL reach the server, and never
// appear in a log line or an error text.
//
// The server has an admin, and the database accepts writes from that admin
// only (a validation function), so a write that succeeds proves the
// credentials arrived, and one without them is refused.

#include <gtest/gtest.h>

#include "resolver/couchdb_resolver.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode {
namespace {

using nlohmann::json;
using testing::PouchDbServer;
using testing::run_in_loop;

constexpr const char* kPassword = "s3cret-Pa55";

void expect_no_password(const log::Capture& capture, const std::string& also) {
  EXPECT_EQ(also.find(kPassword), std::string::npos) << also;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(kPassword), std::string::npos) << r.message << " " << f.name;
  }
}

TEST(Credentials, UserInfoOfTheBaseUrlAuthenticatesEveryRequest) {
  std::optional<PouchDbServer> server;
  server.emplace(PouchDbServer::Options{std::make_pair(std::string("admin"), std::string(kPassword))});
  PouchDbServer& couch = *server;
  const std::string db = couch.fresh_db("guarded");
  couch.create_db(db);
  const std::string guard =
      R"({"validate_doc_update":"function(doc, old, user) { if (user.name !== 'admin') throw({forbidden: 'admin only'}); }"})";
  ASSERT_EQ(couch.raw("PUT", "/" + db + "/_design/guard", guard).status, 201);
  couch.put_doc(db, json{{"_id", "pat"}, {"name", "Pat"}});

  const std::string with_credentials = couch.url_with_credentials() + "/";
  const std::string wrong_password = "http://admin:not-" + std::string(kPassword) + "@127.0.0.1:" +
                                     std::to_string(couch.port());
  log::Capture capture;

  // With the credentials: connect (ensure + load) and a write go through.
  auto storage = run_in_loop(storage::CouchDbStorage::connect(with_credentials, db));
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  auto inserted = run_in_loop((*storage)->insert({"kim", 0, std::nullopt}));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_EQ(couch.get_doc(db, "kim")->at("n"), 0);
  EXPECT_EQ((*storage)->debug_string().find(kPassword), std::string::npos);

  // Without a scheme libcurl guesses http and still sends the credentials.
  const std::string schemeless = with_credentials.substr(std::string("http://").size());
  auto bare = run_in_loop(storage::CouchDbStorage::connect(schemeless, db));
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  auto bare_insert = run_in_loop((*bare)->insert({"sam", 2, std::nullopt}));
  ASSERT_TRUE(bare_insert.has_value()) << bare_insert.error().message();
  EXPECT_EQ((*bare)->debug_string().find(kPassword), std::string::npos) << (*bare)->debug_string();

  auto store = run_in_loop(template_store::CouchDbTemplateStore::connect(with_credentials, db));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(run_in_loop((*store)->save("tpl", Bytes(498, 1))).has_value());

  auto resolver = *resolver::NormalResolver::create(with_credentials, db);
  auto resolved = run_in_loop(resolver->resolve(resolver::ByUserId{"pat"}));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->name, std::optional<std::string>("Pat"));

  // Without them the same write is refused by the database.
  auto anonymous = run_in_loop(storage::CouchDbStorage::connect(couch.url(), db));
  ASSERT_TRUE(anonymous.has_value());  // the database exists: 412
  auto refused = run_in_loop((*anonymous)->insert({"lou", 1, std::nullopt}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("backend error: CouchDB returned 403 Forbidden: "))
      << refused.error().message();

  // A wrong password is refused by the server, and the refusal quotes no secret.
  auto wrong = run_in_loop(storage::CouchDbStorage::connect(wrong_password, db));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("CouchDB returned 401 Unauthorized: ")) << wrong.error().message();
  expect_no_password(capture, wrong.error().message());

  // A server that is gone: the client's error names host and port only,
  // whether or not the URL spells its scheme.
  const std::string url = couch.url_with_credentials();
  const auto port = couch.port();
  server.reset();
  for (const std::string& base : {url, schemeless}) {
    auto gone = run_in_loop(storage::CouchDbStorage::connect(base, db));
    ASSERT_FALSE(gone.has_value()) << base;
    EXPECT_NE(gone.error().message().find("http://127.0.0.1:" + std::to_string(port) + "/" + db), std::string::npos)
        << gone.error().message();
    expect_no_password(capture, gone.error().message());
  }
}

}  // namespace
}  // namespace whorlnode
