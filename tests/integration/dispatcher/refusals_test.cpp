// Requests the dispatcher refuses before it sends anything to the reader:
// the reader's command log stays empty for every row.

#include <functional>

#include "flow_fixture.hpp"

namespace whorlnode::testing {
namespace {

namespace req = dispatcher::req;

// Declared ahead because the two types need each other: the fixture takes the case as its
// parameter type, and the case holds functions that take the fixture.
struct RefusalCase;

// The fixture's parts the rows arrange and call.
class Refusals : public FlowTest, public ::testing::WithParamInterface<RefusalCase> {
 public:
  using FlowTest::resolver;
  using FlowTest::run;
  using FlowTest::sim;
  using FlowTest::state;
  using FlowTest::record;
  using FlowTest::storage;
  using FlowTest::templates;
  using FlowTest::tpl;
};

// One row of the table. The functions get the fixture as an argument because they are plain
// lambdas outside the class, which is why the fixture makes its members public.
struct RefusalCase {
  const char* name;
  // Runs before the request and may replace whole parts of the fixture, such as the resolver or
  // the template store.
  std::function<void(Refusals&)> arrange;
  std::function<Answer(Refusals&)> request;
  ErrorKind kind;
  std::string text;  // empty: only the kind is checked
};

// Puts alice on the reader and in storage, so that in the rows with a bad security level nothing
// but the level can be the reason for the refusal.
void alice_at_slot_3(Refusals& t) {
  t.sim.set_slot(3, Refusals::tpl("alice"));
  t.storage->put(Refusals::record("alice", 3));
}

// Calls the handler directly with the fixture's state, without a running dispatcher or its request
// queue.
Answer enroll_user(Refusals& t, UserId user) {
  req::EnrollUser request{std::move(user)};
  return t.run(dispatcher::handle_enroll_user(t.state(), std::move(request)));
}

// The level is passed on unchecked, so that values outside 1 to 5 reach the handler's own check.
Answer identify_at(Refusals& t, std::uint8_t level) {
  req::IdentifyOnce request{level};
  return t.run(dispatcher::handle_identify_once(t.state(), std::move(request)));
}

// With nullopt the request names no level, so the range check has nothing to refuse and the row
// can test the missing enrollment.
Answer verify_alice_at(Refusals& t, std::optional<std::uint8_t> level) {
  req::VerifyUser request{"alice", level};
  return t.run(dispatcher::handle_verify_user(t.state(), std::move(request)));
}

// The rows cover the limits on both sides of the valid range: 0 is just below 1 and 6 is just
// above 5.
const RefusalCase kCases[] = {
    {"enroll_unknown_user", [](Refusals& t) { t.resolver = std::make_shared<FakeResolver>(); },
     [](Refusals& t) { return enroll_user(t, "ghost"); }, ErrorKind::Resolve, ""},
    {"enroll_without_free_slot",
     [](Refusals& t) {
       // Occupies the slots 0 to kSlotCount - 1 in storage alone. The reader stays empty, so the
       // refusal shows that free slots are looked up in storage.
       for (SlotPosition s = 0; s < kSlotCount; ++s) t.storage->put(Refusals::record("u" + std::to_string(s), s));
     },
     [](Refusals& t) { return enroll_user(t, "alice"); }, ErrorKind::NoFreeSlot,
     "device has no free slots (all 3000 occupied)"},
    // The site disabled the template: one enrollment here must not switch
    // it back on for every door.
    {"enroll_user_whose_template_is_disabled",
     [](Refusals& t) {
       // Disabling works on the template store, not on a resolver, and is still reported as a
       // Resolve error.
       t.templates = std::make_shared<FakeTemplateStore>();
       t.templates->disable("alice");
     },
     [](Refusals& t) { return enroll_user(t, "alice"); }, ErrorKind::Resolve, "resolve: user disabled: alice"},
    {"enroll_badge_without_template_store", [](Refusals& t) { t.resolver = std::make_shared<FakeResolver>(); },
     [](Refusals& t) {
       // The row assigns a resolver, so the missing template store is what makes the operation
       // unavailable.
       req::EnrollByBadge request{"42", "C1"};
       return t.run(dispatcher::handle_enroll_by_badge(t.state(), std::move(request)));
     },
     ErrorKind::ModeNotAvailable, "operation not available in current mode"},
    {"verify_unenrolled_user", [](Refusals&) {}, [](Refusals& t) { return verify_alice_at(t, std::nullopt); },
     ErrorKind::NotEnrolled, "unknown user or position"},
    {"verify_badge_without_resolver", [](Refusals&) {},
     [](Refusals& t) {
       // No resolver is assigned here, and without one a badge cannot be turned into a user.
       req::VerifyByBadge request{"42", "C1", std::nullopt};
       return t.run(dispatcher::handle_verify_by_badge(t.state(), std::move(request)));
     },
     ErrorKind::ModeNotAvailable, "operation not available in current mode"},
    {"identify_at_level_0", alice_at_slot_3, [](Refusals& t) { return identify_at(t, 0); },
     ErrorKind::InvalidSecurityLevel, "security level must be 1..=5, got 0"},
    {"identify_at_level_6", alice_at_slot_3, [](Refusals& t) { return identify_at(t, 6); },
     ErrorKind::InvalidSecurityLevel, "security level must be 1..=5, got 6"},
    {"verify_at_level_0", alice_at_slot_3, [](Refusals& t) { return verify_alice_at(t, 0); },
     ErrorKind::InvalidSecurityLevel, "security level must be 1..=5, got 0"},
    {"verify_at_level_6", alice_at_slot_3, [](Refusals& t) { return verify_alice_at(t, 6); },
     ErrorKind::InvalidSecurityLevel, "security level must be 1..=5, got 6"},
};

TEST_P(Refusals, LeaveTheReaderUntouched) {
  const auto& c = GetParam();
  c.arrange(*this);

  const auto answer = c.request(*this);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, c.kind);
  // An empty text would otherwise be compared with the real message and fail the row for the
  // unknown user.
  if (!c.text.empty()) {
    EXPECT_EQ(answer.error().message(), c.text);
  }
  // Arranging a slot through set_slot() leaves no entry in this log, so an entry here could only
  // come from the handler.
  EXPECT_TRUE(sim.command_log().empty());
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so a new row
// has to follow that.
INSTANTIATE_TEST_SUITE_P(BeforeTheReader, Refusals, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace whorlnode::testing
