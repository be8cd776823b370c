// The contract of a container: the cache file and the fetch from CouchDB.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "contract/contract.hpp"
#include "support/http_peer.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::contract {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpPeer;
using testing::PeerResponse;
using testing::PouchDbServer;
using testing::run_in_loop;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string fetch_outcome(std::string base, std::string db, std::string id) {
  auto r = run_in_loop(fetch_contract(std::move(base), std::move(db), std::move(id)));
  return r ? "ok " + *r : r.error().message();
}

class ContractCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "contract-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  log::Capture capture;
};

TEST_F(ContractCache, SameContainerIsServedFromTheFileWithoutCouchDb) {
  fs::path cache = dir / "contract.json";
  write(cache, "\n  {\"extra\": 1, \"contract\": \"acme\", \"container_id\": \"box-7\"}  \n");
  EXPECT_EQ(load_cached(cache, "box-7"), std::optional<std::string>("acme"));
  auto loaded = capture.find("contract loaded from cache");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("contract"), "acme");
  EXPECT_EQ(loaded[0].field("cache"), cache.string());
}

TEST_F(ContractCache, AnotherContainerIsStale) {
  fs::path cache = dir / "contract.json";
  write(cache, R"({"container_id":"Box-7","contract":"acme"})");
  EXPECT_EQ(load_cached(cache, "box-7"), std::nullopt);
  auto stale = capture.find("cache stale, refetching");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].field("cached"), "Box-7");
  EXPECT_EQ(stale[0].field("current"), "box-7");
}

TEST_F(ContractCache, UnusableFilesAreIgnoredSilently) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"container_id":"box-7","contract":"acme"} trailing)",
      R"({"container_id":"box-7"})",
      R"({"container_id":"box-7","contract":null})",
      R"({"container_id":7,"contract":"acme"})",
      R"({"container_id":"box-7","contract":"acme","contract":"evil"})",
      R"(["box-7","acme"])",
      "{\"container_id\":\"box-7\",\"contract\":\"\xff\"}",
  };
  fs::path cache = dir / "contract.json";
  for (const auto& text : cases) {
    write(cache, text);
    EXPECT_EQ(load_cached(cache, "box-7"), std::nullopt) << text;
  }
  EXPECT_EQ(load_cached(dir / "missing.json", "box-7"), std::nullopt);
  EXPECT_EQ(load_cached(dir, "box-7"), std::nullopt);  // a directory
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ContractCache, SaveWritesPrettyJsonAndCreatesDirectories) {
  fs::path cache = dir / "a" / "b" / "contract.json";
  save_cache(cache, "box-7", "acme");
  EXPECT_EQ(read(cache), "{\n  \"container_id\": \"box-7\",\n  \"contract\": \"acme\"\n}");
  auto cached = capture.find("contract cached");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].field("cache"), cache.string());
  EXPECT_EQ(cached[0].field("contract"), "acme");
  EXPECT_EQ(load_cached(cache, "box-7"), std::optional<std::string>("acme"));

  save_cache(cache, "box-8", "other");  // replaces the content
  EXPECT_EQ(load_cached(cache, "box-8"), std::optional<std::string>("other"));
}

TEST_F(ContractCache, DefaultRelativePathLandsInTheWorkingDirectory) {
  auto previous = fs::current_path();
  fs::current_path(dir);
  save_cache("contract.json", "box-7", "acme");
  fs::current_path(previous);
  EXPECT_EQ(read(dir / "contract.json"), "{\n  \"container_id\": \"box-7\",\n  \"contract\": \"acme\"\n}");
}

TEST_F(ContractCache, UnwritableCacheIsOnlyAWarning) {
  fs::create_directories(dir / "taken");
  save_cache(dir / "taken", "box-7", "acme");  // a directory stands where the file should go
  auto failed = capture.find("failed to write contract cache");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field("error")->find("Is a directory"), std::string::npos) << *failed[0].field("error");
  EXPECT_FALSE(capture.contains("contract cached"));
}

TEST(ContractFetch, ReadsTheContainerDocument) {
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string db = couch.fresh_db("containers");
  couch.create_db(db);
  couch.put_docs(db, {json{{"_id", "box-7"}, {"contract", "acme"}, {"site", "north"}},
                      json{{"_id", "box/8"}, {"contract", "slashed"}},
                      json{{"_id", "null"}, {"contract", nullptr}},
                      json{{"_id", "none"}, {"site", "south"}},
                      json{{"_id", "number"}, {"contract", 5}}});
  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {"box-7", "ok acme"},
      {"box/8", "ok slashed"},
      {"null", "container null has no 'contract' field"},
      {"none", "container none has no 'contract' field"},
      {"number", "invalid type for `contract`: expected a string, found number"},
      {"ghost", R"(container ghost: 404 Not Found {"error":"not_found","reason":"missing"})"},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    std::string got = fetch_outcome(couch.url() + "/", db, c.id);
    // PouchDB may end its error body with a newline.
    while (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.expected) << c.id;
  }
  EXPECT_EQ(capture.find("fetching contract from CouchDB").at(0).field("url"), couch.url() + "/" + db + "/box-7");
}

TEST(ContractFetch, EncodesTheIdAndKeepsCredentialsOutOfLogsAndErrors) {
  HttpPeer peer;
  peer.enqueue(PeerResponse::json(200, R"({"contract":"acme"})"));
  peer.enqueue(PeerResponse::json(200, "[1]"));
  peer.enqueue(PeerResponse::json(200, "{oops"));
  std::string base = peer.url();
  base.insert(7, "admin:s3cret@");
  log::Capture capture;
  EXPECT_EQ(fetch_outcome(base, "containers", "../_config?x=1 y"), "ok acme");
  EXPECT_EQ(peer.request_lines().at(0), "GET /containers/..%2F_config%3Fx%3D1%20y");
  EXPECT_EQ(peer.requests().at(0).header("authorization"), "Basic YWRtaW46czNjcmV0");
  EXPECT_EQ(capture.find("fetching contract from CouchDB").at(0).field("url"),
            peer.url() + "/containers/..%2F_config%3Fx%3D1%20y");
  EXPECT_EQ(fetch_outcome(base, "containers", "box"),
            "invalid type: expected a container document (JSON object), found array");
  EXPECT_NE(fetch_outcome(base, "containers", "box").find("parse error"), std::string::npos);

  const std::string closed = "http://admin:s3cret@127.0.0.1:" + std::to_string(testing::free_tcp_port());
  std::string unreachable = fetch_outcome(closed, "containers", "box");
  EXPECT_TRUE(unreachable.starts_with("GET http://127.0.0.1:")) << unreachable;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos);
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.name;
  }
}

}  // namespace
}  // namespace whorlnode::contract
