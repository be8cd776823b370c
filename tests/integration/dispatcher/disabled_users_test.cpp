// The flows that reach a user by badge or by an earlier capture refuse a
// disabled user or credential, checked with the real resolvers against
// CouchDB: a credential switched off, a user marked deleted, a credential of
// another contract than the container this reader serves.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "flow_fixture.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "support/pouchdb_server.hpp"

namespace whorlnode::testing {
namespace {

namespace req = dispatcher::req;
using nlohmann::json;

enum class Path { EnrollByBadge, VerifyByBadge, VerifyLastCapture };

struct DisabledCase {
  const char* name;
  Path path;
  bool vord;
  // The user or credential document as stored (normal: users, vord: credentials).
  json document;
  // Vord: the contract of the container this reader serves (none: unbound).
  std::optional<std::string> bound_contract;
  // "" when the request is served; otherwise the refusal's text.
  std::string refusal;
};

// Vord: badge 42 of contract C1; normal: user alice. Both fingers are "dana".
const std::string kCredential = "C1::42";
const std::string kUser = "alice";

json credential(std::optional<bool> enabled) {
  json doc{{"_id", kCredential}, {"badge", "42"}, {"contract", "C1"}, {"user_id", "u-42"}};
  if (enabled) doc["enabled"] = *enabled;
  return doc;
}

json user(std::optional<bool> enabled, std::optional<std::string> status = std::nullopt) {
  json doc{{"_id", kUser}, {"name", "Alice"}};
  if (enabled) doc["enabled"] = *enabled;
  if (status) doc["status"] = *status;
  return doc;
}

class DisabledUsers : public FlowTest, public ::testing::WithParamInterface<DisabledCase> {
 protected:
  PouchDbServer& couch = PouchDbServer::shared();

  // The resolver of the case's mode over a fresh database holding its document.
  std::shared_ptr<resolver::Resolver> real_resolver(const DisabledCase& c) {
    const std::string db = couch.fresh_db(c.vord ? "cred" : "users");
    couch.create_db(db);
    couch.put_doc(db, c.document);
    if (!c.vord) return *resolver::NormalResolver::create(couch.url(), db);
    auto vord = *resolver::VordResolver::create(couch.url(), db);
    vord->set_contract(c.bound_contract);
    return vord;
  }

  Answer serve(const DisabledCase& c) {
    const UserId id = c.vord ? kCredential : kUser;
    templates = std::make_shared<FakeTemplateStore>();
    switch (c.path) {
      case Path::EnrollByBadge: {
        // A template in the shared store: served, it loads without any finger.
        templates->set(id, tpl("dana"));
        state().resolver = real_resolver(c);
        return run(dispatcher::handle_enroll_by_badge(state(), req::EnrollByBadge{"42", "C1"}));
      }
      case Path::VerifyByBadge: {
        sim.set_slot(2, tpl("dana"));
        storage->put(record(id, 2));
        sim.press("dana");
        state().resolver = real_resolver(c);
        return run(dispatcher::handle_verify_by_badge(state(), req::VerifyByBadge{"42", "C1", std::nullopt}));
      }
      case Path::VerifyLastCapture: {
        sim.set_slot(2, tpl("dana"));
        storage->put(record(id, 2));
        sim.press("dana");
        // The finger was captured a moment ago, by an identify.
        state().resolver = real_resolver(c);
        EXPECT_TRUE(run(dispatcher::handle_identify_once(state(), req::IdentifyOnce{std::nullopt})));
        sim.clear_command_log();
        return run(dispatcher::handle_verify_last_capture(state(), req::VerifyLastCapture{id, std::nullopt}));
      }
    }
    return std::unexpected(DispatcherError::of(ErrorKind::Shutdown));
  }
};

TEST_P(DisabledUsers, RefusedBeforeTheReaderServesThem) {
  const DisabledCase& c = GetParam();
  const Answer answer = serve(c);

  if (c.refusal.empty()) {
    EXPECT_TRUE(answer) << outcome(answer);
    return;
  }
  ASSERT_FALSE(answer) << outcome(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Resolve);
  EXPECT_EQ(answer.error().message(), c.refusal);
  // Nothing reached the reader on their behalf, and no slot was recorded.
  EXPECT_EQ(sim.count(DeviceCommand::SetTemplate), 0u);
  EXPECT_EQ(sim.count(DeviceCommand::Verify), 0u);
  EXPECT_EQ(sim.count(DeviceCommand::EnrollStart), 0u);
  if (c.path == Path::EnrollByBadge) {
    EXPECT_TRUE(storage->records().empty());
  }
}

const std::string kCredentialDisabled = "resolve: user disabled: C1::42";
const std::string kUserDisabled = "resolve: user disabled: alice";

INSTANTIATE_TEST_SUITE_P(
    Paths, DisabledUsers,
    ::testing::Values(
        // Served when enabled: the set-up alone refuses nobody.
        DisabledCase{"enroll_by_badge_enabled", Path::EnrollByBadge, true, credential(std::nullopt), {}, ""},
        DisabledCase{"verify_by_badge_enabled", Path::VerifyByBadge, true, credential(true), {}, ""},
        DisabledCase{"verify_last_capture_vord_enabled", Path::VerifyLastCapture, true, credential(true), "C1", ""},
        DisabledCase{"verify_last_capture_normal_enabled", Path::VerifyLastCapture, false,
                     user(std::nullopt, "Deleted"), {}, ""},
        // Disabled by the credential's flag.
        DisabledCase{"enroll_by_badge_flag", Path::EnrollByBadge, true, credential(false), {}, kCredentialDisabled},
        DisabledCase{"verify_by_badge_flag", Path::VerifyByBadge, true, credential(false), {}, kCredentialDisabled},
        DisabledCase{"verify_last_capture_vord_flag", Path::VerifyLastCapture, true, credential(false), {},
                     kCredentialDisabled},
        // Normal mode: by the flag and by the status.
        DisabledCase{"verify_last_capture_normal_flag", Path::VerifyLastCapture, false, user(false), {},
                     kUserDisabled},
        DisabledCase{"verify_last_capture_normal_status", Path::VerifyLastCapture, false,
                     user(true, "deleted"), {}, kUserDisabled},
        // A credential of another contract on a reader bound to container C2's.
        DisabledCase{"enroll_by_badge_other_contract", Path::EnrollByBadge, true, credential(true), "C2",
                     kCredentialDisabled},
        DisabledCase{"verify_by_badge_other_contract", Path::VerifyByBadge, true, credential(true), "C2",
                     kCredentialDisabled},
        DisabledCase{"verify_last_capture_other_contract", Path::VerifyLastCapture, true, credential(true), "C2",
                     kCredentialDisabled}),
    [](const auto& info) { return std::string(info.param.name); });

// A check that cannot be made refuses: CouchDB away answers no one.
TEST_F(FlowTest, LastCaptureVerifyIsRefusedWhenTheCheckFails) {
  sim.set_slot(2, tpl("dana"));
  storage->put(record(kUser, 2));
  state().resolver = *resolver::NormalResolver::create("http://127.0.0.1:9", "users");
  state().last_capture_at = std::chrono::steady_clock::now();

  const Answer answer = run(dispatcher::handle_verify_last_capture(state(), req::VerifyLastCapture{kUser, std::nullopt}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Resolve);
  EXPECT_TRUE(answer.error().message().starts_with("resolve: resolver backend error: ")) << answer.error().message();
  EXPECT_EQ(sim.count(DeviceCommand::Verify), 0u);
}

}  // namespace
}  // namespace whorlnode::testing
