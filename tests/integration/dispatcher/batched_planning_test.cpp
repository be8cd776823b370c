// Planning reads the users and templates databases in batches. Against
// PouchDB Server, each case is planned twice from the same databases and the
// same reader: once with the CouchDB stores as they are, once with the same
// stores asked one user at a time (a GET per user, the template read when its
// answer is used). Both runs must give the same plan, leave the same
// enrollments and reader behind, and log the same lines in the same order.
// The kept users' templates come from the store's list in both runs (the
// list reads every document anyway); that those answers are what a GET per
// user gives is the template store's own test.

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>

#include "flow_fixture.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/couch_docs.hpp"
#include "support/http_peer.hpp"
#include "support/pouchdb_server.hpp"
#include "support/pouchdb_templates.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::testing {
namespace {

using nlohmann::json;
using template_store::TemplateAnswer;

// The resolver as planning used it before batching: one GET per user.
class OneByOneResolver final : public resolver::Resolver {
 public:
  explicit OneByOneResolver(std::shared_ptr<resolver::Resolver> inner) : inner_(std::move(inner)) {}
  asio::awaitable<resolver::ResolverResult<resolver::ResolvedUser>> resolve(resolver::ResolveInput input) override {
    co_return co_await inner_->resolve(std::move(input));
  }
  asio::awaitable<resolver::ResolverResult<bool>> is_enabled(UserId user) override {
    co_return co_await inner_->is_enabled(std::move(user));
  }
  asio::awaitable<std::vector<resolver::ResolverResult<bool>>> is_enabled_many(std::vector<UserId> users) override {
    std::vector<resolver::ResolverResult<bool>> out;
    for (auto& user : users) out.push_back(co_await inner_->is_enabled(std::move(user)));
    co_return out;
  }
  asio::awaitable<resolver::ResolverResult<std::optional<json>>> fetch_user_doc(UserId user) override {
    co_return co_await inner_->fetch_user_doc(std::move(user));
  }
  std::string debug_string() const override { return inner_->debug_string(); }

 private:
  std::shared_ptr<resolver::Resolver> inner_;
};

// The template store as planning used it before batching: each user's GET
// made when its answer is needed.
class OneByOneTemplateStore final : public template_store::SharedTemplateStore {
 public:
  explicit OneByOneTemplateStore(std::shared_ptr<template_store::SharedTemplateStore> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<template_store::TemplateStoreResult<std::optional<Bytes>>> get(UserId user) override {
    co_return co_await inner_->get(std::move(user));
  }
  asio::awaitable<std::vector<TemplateAnswer>> get_many(std::vector<UserId> users) override {
    std::vector<TemplateAnswer> out;
    for (auto& user : users) {
      auto one = [inner = inner_, user = std::move(user)]() -> asio::awaitable<TemplateAnswer::Result> {
        co_return co_await inner->get(user);
      };
      out.emplace_back(TemplateAnswer::Deferred(std::move(one)));
    }
    co_return out;
  }
  asio::awaitable<template_store::TemplateStoreResult<void>> save(UserId user, Bytes bytes) override {
    co_return co_await inner_->save(std::move(user), std::move(bytes));
  }
  asio::awaitable<template_store::TemplateStoreResult<std::vector<template_store::StoredTemplate>>> list() override {
    co_return co_await inner_->list();
  }
  asio::awaitable<template_store::TemplateStoreResult<template_store::Listing>> list_with(
      std::vector<UserId> users) override {
    co_return co_await inner_->list_with(std::move(users));
  }
  asio::awaitable<template_store::TemplateStoreResult<bool>> has_any() override {
    co_return co_await inner_->has_any();
  }
  std::string debug_string() const override { return inner_->debug_string(); }

 private:
  std::shared_ptr<template_store::SharedTemplateStore> inner_;
};

enum class Failing : std::uint8_t { Nothing, UsersDb, TemplateDocs };

// Besides the planned user "u" (slot 0) every case holds "keep" (enabled,
// with template, slot 1), planned after u so that u's removal or restore
// falls between the two users' reads, and two templates nobody is enrolled
// for: "newbie" (enabled) and "ghost" (disabled), which the Reconcile request
// loads or skips.
struct Case {
  const char* name;
  std::optional<json> user_doc;      // u's users document (its "_id" added); none: missing
  bool user_doc_deleted = false;     // written, then deleted
  std::optional<json> template_doc;  // u's templates document; none: missing
  bool on_reader = true;             // u's slot holds its template on the reader
  bool cached_copy = false;          // u's enrollment carries a copy of the template
  Failing failing = Failing::Nothing;
  bool u_kept;                  // u's enrollment is still there afterwards
  const char* expected_message;  // a log line the case is about
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

json raw_doc(const Bytes& bytes, bool enabled = true) { return template_doc("u", bytes, enabled); }

Bytes tpl_of(std::string_view user) { return reader_sim::Simulator::template_for(user); }

std::vector<Case> cases() {
  return {
    {"enabled", json::object(), false, raw_doc(tpl_of("u")), true, false, Failing::Nothing, true,
     "template found"},
    {"disabled_by_flag", json{{"enabled", false}}, false, raw_doc(tpl_of("u")), true, false, Failing::Nothing, false,
     "sync: user disabled — removing from device"},
    {"disabled_by_status", json{{"status", "deleted"}}, false, raw_doc(tpl_of("u")), true, false, Failing::Nothing,
     false, "sync: user disabled — removing from device"},
    {"missing_user", std::nullopt, false, raw_doc(tpl_of("u")), true, false, Failing::Nothing, false,
     "sync: user disabled — removing from device"},
    {"deleted_user_document", json::object(), true, raw_doc(tpl_of("u")), true, false, Failing::Nothing, false,
     "sync: user disabled — removing from device"},
    {"missing_template", json::object(), false, std::nullopt, true, false, Failing::Nothing, false,
     "reconcile: chip audit complete"},
    {"legacy_template_restored", json::object(), false,
     json{{"template", b64(pickle_of(data_packet(tpl_of("u")), PickleOpcode::BinBytes))}}, false, false,
     Failing::Nothing, true, "decoded legacy pickle template"},
    {"disabled_template", json::object(), false, raw_doc(tpl_of("u"), false), true, false, Failing::Nothing, false,
     "template disabled — treating as absent"},
    {"failed_users_batch", json{{"enabled", false}}, false, raw_doc(tpl_of("u")), true, false, Failing::UsersDb, true,
     "sync: could not check enabled status, keeping user"},
    {"failed_templates_batch", json::object(), false, raw_doc(tpl_of("u")), false, true, Failing::TemplateDocs, true,
     "reconcile: template fetch failed — falling back to cached copy"},
  };
}

// What a planning run leaves behind.
struct Outcome {
  std::string error;  // the planning error, if any
  std::vector<SyncEntry> plan;
  std::vector<json> enrollments;  // without revisions, by id
  std::vector<std::optional<Bytes>> reader;
  std::vector<reader_sim::LoggedCommand> commands;
  std::vector<std::string> logs;
};

class CouchPlanningTest : public FlowTest {
 protected:
  void SetUp() override {
    // Every request goes through a peer that passes it on to PouchDB Server,
    // or refuses it while the case wants that database to fail.
    proxy.set_handler([this](const PeerRequest& request) -> std::optional<PeerResponse> {
      if (refused(request)) return PeerResponse::json(500, R"({"error":"unavailable"})");
      std::optional<std::string> body;
      if (!request.body.empty()) body = request.body;
      auto answer = couch.raw(request.method, request.target, body);
      return PeerResponse::json(static_cast<int>(answer.status), answer.body);
    });
  }

  bool refused(const PeerRequest& request) const {
    const std::string& target = request.target;
    switch (failing_.load()) {
      case Failing::UsersDb: return target.starts_with("/" + users_db + "/");
      case Failing::TemplateDocs: {
        // The users' documents fail; the list of the store's templates (its
        // pages are GETs of "_all_docs") is still read.
        const bool listing = request.method == "GET" && target.starts_with("/" + templates_db + "/_all_docs?");
        return target.starts_with("/" + templates_db + "/") && !listing;
      }
      case Failing::Nothing: return false;
    }
    return false;
  }

  void recreate(const std::string& db) {
    couch.raw("DELETE", "/" + db);
    couch.create_db(db);
  }

  // The same databases (same names) and the same reader for every run.
  void arrange(const Case& c) {
    recreate(enroll_db);
    recreate(users_db);
    recreate(templates_db);
    json u_enrollment = enrollment_doc("u", 0);
    if (c.cached_copy) u_enrollment["template_b64"] = b64(tpl_of("u"));
    couch.put_docs(enroll_db, {enrollment_doc("keep", 1), u_enrollment});

    std::vector<json> users = {json{{"_id", "keep"}}, json{{"_id", "newbie"}}, json{{"_id", "ghost"}, {"enabled", false}}};
    if (c.user_doc) {
      json doc = *c.user_doc;
      doc["_id"] = "u";
      const std::string rev = couch.put_doc(users_db, doc);
      if (c.user_doc_deleted) couch.raw("DELETE", "/" + users_db + "/u?rev=" + rev);
    }
    couch.put_docs(users_db, users);

    std::vector<json> templates;
    for (const char* user : {"keep", "newbie", "ghost"}) templates.push_back(template_doc(user));
    if (c.template_doc) {
      json doc = *c.template_doc;
      doc["_id"] = "u";
      templates.insert(templates.begin() + 1, doc);
    }
    couch.put_docs(templates_db, templates);

    for (SlotPosition slot = 0; slot < kReaderSlots; ++slot) sim.set_slot(slot, std::nullopt);
    if (c.on_reader) sim.set_slot(0, tpl_of("u"));
    sim.set_slot(1, tpl_of("keep"));
    sim.clear_command_log();
  }

  // `resolver_db` names the users database the resolver is given (default:
  // the one arranged).
  Outcome plan_once(const Case& c, bool batched, std::optional<std::string> resolver_db = std::nullopt) {
    arrange(c);
    auto connected = run(storage::CouchDbStorage::connect(proxy.url(), enroll_db));
    auto store = run(template_store::CouchDbTemplateStore::connect(proxy.url(), templates_db));
    if (!connected || !store) throw std::runtime_error("cannot connect the stores");
    std::shared_ptr<resolver::Resolver> users =
        *resolver::NormalResolver::create(proxy.url(), resolver_db.value_or(users_db));
    std::shared_ptr<template_store::SharedTemplateStore> templates_store = *store;
    if (!batched) {
      users = std::make_shared<OneByOneResolver>(users);
      templates_store = std::make_shared<OneByOneTemplateStore>(templates_store);
    }
    auto& st = state();
    // The last run's plan was never uploaded: the slots it kept go free.
    dispatcher::abandon_plan(st);
    st.storage = *connected;
    st.resolver = users;
    st.template_store = templates_store;

    Outcome out;
    failing_ = c.failing;
    logs.clear();
    auto planned = run(dispatcher::reconcile(st));
    // The reader's own lines are left out: the reconcile scans the reader
    // while planning reads, so how the two interleave in the log is timing.
    // The commands are compared on their own.
    for (auto& line : log_lines(logs.records()))
      if (line.find("whorlnode::driver::transport:") == std::string::npos) out.logs.push_back(std::move(line));
    if (planned)
      out.plan = std::move(*planned);
    else
      out.error = planned.error().message();
    failing_ = Failing::Nothing;

    for (auto doc : couch.all_docs(enroll_db)) {
      doc.erase("_rev");
      out.enrollments.push_back(std::move(doc));
    }
    std::sort(out.enrollments.begin(), out.enrollments.end(),
              [](const json& a, const json& b) { return a.at("_id") < b.at("_id"); });
    for (SlotPosition slot = 0; slot < kReaderSlots; ++slot) out.reader.push_back(sim.slot(slot));
    out.commands = sim.command_log();
    return out;
  }

  static constexpr SlotPosition kReaderSlots = 6;
  PouchDbServer& couch = PouchDbServer::shared();
  const std::string enroll_db = couch.fresh_db("enr");
  const std::string users_db = couch.fresh_db("usr");
  const std::string templates_db = couch.fresh_db("tpl");
  HttpPeer proxy;
  std::atomic<Failing> failing_{Failing::Nothing};
};

class BatchedPlanning : public CouchPlanningTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BatchedPlanning, ChangesAndLogsAsOneUserAtATime) {
  const Case& c = GetParam();
  const Outcome one_by_one = plan_once(c, false);
  const Outcome batched = plan_once(c, true);

  EXPECT_EQ(batched.error, one_by_one.error);
  EXPECT_EQ(batched.plan, one_by_one.plan);
  EXPECT_EQ(batched.enrollments, one_by_one.enrollments);
  EXPECT_EQ(batched.reader, one_by_one.reader);
  EXPECT_EQ(batched.commands, one_by_one.commands);
  EXPECT_EQ(batched.logs, one_by_one.logs);

  // And the case does what it is about.
  EXPECT_EQ(batched.error, "");
  const bool u_kept = std::any_of(batched.enrollments.begin(), batched.enrollments.end(),
                                  [](const json& doc) { return doc.at("_id") == "u"; });
  EXPECT_EQ(u_kept, c.u_kept);
  EXPECT_TRUE(std::any_of(batched.logs.begin(), batched.logs.end(), [&](const std::string& line) {
    return line.find(c.expected_message) != std::string::npos;
  })) << c.expected_message;
  if (!c.on_reader && c.u_kept) {
    EXPECT_TRUE(std::find(batched.plan.begin(), batched.plan.end(), SyncEntry{0, tpl_of("u")}) != batched.plan.end());
  }
}

// A users database that does not exist answers the whole batch with 404: a
// failed read, not a database of missing users. Nobody is removed, and the
// warning names the status for every user.
TEST_F(CouchPlanningTest, AUsersDatabaseThatDoesNotExistRemovesNobody) {
  const Case c = cases().front();  // u enabled, with template, on the reader
  const Outcome outcome = plan_once(c, true, users_db + "_missing");

  EXPECT_EQ(outcome.error, "");
  std::vector<std::string> enrolled;
  for (const auto& doc : outcome.enrollments) enrolled.push_back(doc.at("_id").get<std::string>());
  EXPECT_EQ(enrolled, (std::vector<std::string>{"keep", "u"}));  // and newbie was not loaded either
  EXPECT_EQ(outcome.reader[0], std::optional<Bytes>(tpl_of("u")));
  EXPECT_EQ(outcome.reader[1], std::optional<Bytes>(tpl_of("keep")));
  EXPECT_EQ(field_values(logs, "sync: could not check enabled status, keeping user", "user_id"),
            (std::vector<std::string>{"u", "keep"}));
  // Named as a single read names it, not as a generic refusal.
  for (const auto& error : field_values(logs, "sync: could not check enabled status, keeping user", "error"))
    EXPECT_EQ(error, "resolve: database " + users_db + "_missing does not exist");
  EXPECT_EQ(field_values(logs, "sync: could not check enabled status, skipping", "user_id"),
            (std::vector<std::string>{"ghost", "newbie"}));  // in the store's order
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedPlanning, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace whorlnode::testing
