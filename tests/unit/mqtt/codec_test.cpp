/*
 * Feeds topic and payload pairs to decode() and compares the verdict it returns: a request to
 * dispatch, an enrolment, an enable or disable, a status query, a refusal with its reason, or
 * nothing to do. Most tests are tables handed to check(), which flattens each verdict with
 * describe() so that request, reply route and reason are compared as one string. The V2 tables
 * also pin which failure wins when a payload has several: JSON syntax, then shape, then slot range
 * and Base64. The last tests cover refusals by size and the computation of a packet's size on the
 * wire.
 */
#include "mqtt/codec.hpp"

#include <gtest/gtest.h>

#include "support/encoding.hpp"
#include "support/overloaded.hpp"

namespace whorlnode::mqtt {
namespace {

using support::overloaded;

// One line per verdict, so a table row can state the whole expected outcome.
std::string describe(const Inbound& in) {
  // There is no generic fallback among the lambdas, so a new alternative in the variant stops this
  // from compiling until it gets its own text. The visitor's branches must share one return type,
  // which is why those returning a bare literal spell out std::string.
  return std::visit(overloaded{
                        [](const inbound::Dispatch& d) {
                          return "Dispatch " + dispatcher::debug_string(d.request) + " -> " + debug_string(d.route);
                        },
                        [](const inbound::Enable&) -> std::string { return "Enable"; },
                        [](const inbound::Disable&) -> std::string { return "Disable"; },
                        [](const inbound::Enroll& e) {
                          // Same layout as a dispatch but with its own first word, so a table row
                          // can tell an enrolment from a plain request even when both carry the
                          // same kind of request.
                          return "Enroll " + dispatcher::debug_string(e.request) + " -> " + debug_string(e.route);
                        },
                        [](const inbound::Status& q) { return "Status -> " + debug_string(ReplyRoute{q.route}); },
                        [](const inbound::Ignored&) -> std::string { return "Ignored"; },
                        [](const inbound::Invalid& i) { return "Invalid " + debug_string(i.route) + ": " + i.reason; },
                    },
                    in);
}

struct Case {
  std::string topic;
  std::string payload;
  std::string expected;  // the whole description, or its beginning when `prefix`
  // Set on rows that pin only the class of a refusal and leave the rest of the message open. Rows
  // that omit it are compared in full.
  bool prefix = false;
};

// Uses non-fatal expectations, so one wrong row doesn't hide the rows after it. The topic and
// payload are printed because the failure location is the same for each row.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = describe(decode(c.topic, c.payload));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.topic << " " << c.payload << "\n got: " << got
                                               << "\n want prefix: " << c.expected;
    } else {
      EXPECT_EQ(got, c.expected) << c.topic << " " << c.payload;
    }
  }
}

const std::string kReq = "/whorlnode/v2/request/a1";
const std::string kV2 = " -> V2 { id: \"a1\" }";
// The next two constants are built from this one. Within a file such globals are initialised from
// top to bottom, so it has to stay above them.
const std::string kInvalidV2 = "Invalid V2 { id: \"a1\" }: ";
const std::string kMalformed = kInvalidV2 + "unknown command or malformed payload: ";
const std::string kBadJson = kInvalidV2 + "payload is not valid JSON: ";

// An absent security_level and an explicit null both decode to None. The decoder accepts level 0
// for set_security_level and 255 for identify_once, so here a level only has to fit in a byte, and
// any narrower range is not this step's concern. Position 2999 is the highest slot that passes.
TEST(V2Decode, EveryCommandBuildsItsRequest) {
  check({
      {kReq, R"({"command":"ping"})", "Dispatch Ping" + kV2},
      {kReq, R"({"command":"enroll_count"})", "Dispatch EnrollCount" + kV2},
      {kReq, R"({"command":"set_led","on":true})", "Dispatch SetLed { on: true }" + kV2},
      {kReq, R"({"command":"find_free_slot"})", "Dispatch FindFreeSlot" + kV2},
      {kReq, R"({"command":"delete_by_position","position":2999})", "Dispatch DeleteByPosition(2999)" + kV2},
      {kReq, R"({"command":"delete_by_user","user_id":"u1"})", "Dispatch DeleteByUser(\"u1\")" + kV2},
      {kReq, R"({"command":"delete_all"})", "Dispatch DeleteAll" + kV2},
      {kReq, R"({"command":"enroll_user","user_id":"u1"})", "Dispatch EnrollUser { user_id: \"u1\" }" + kV2},
      {kReq, R"({"command":"enroll_by_badge","badge":"b","contract":"c"})",
       "Dispatch EnrollByBadge { badge: \"b\", contract: \"c\" }" + kV2},
      {kReq, R"({"command":"set_security_level","level":0})", "Dispatch SetSecurityLevel { level: 0 }" + kV2},
      {kReq, R"({"command":"identify_once"})", "Dispatch IdentifyOnce { security_level: None }" + kV2},
      {kReq, R"({"command":"identify_once","security_level":null})",
       "Dispatch IdentifyOnce { security_level: None }" + kV2},
      {kReq, R"({"command":"identify_once","security_level":255})",
       "Dispatch IdentifyOnce { security_level: Some(255) }" + kV2},
      {kReq, R"({"command":"verify_user","user_id":"u1","security_level":3})",
       "Dispatch VerifyUser { user_id: \"u1\", security_level: Some(3) }" + kV2},
      {kReq, R"({"command":"verify_by_badge","badge":"b","contract":"c"})",
       "Dispatch VerifyByBadge { badge: \"b\", contract: \"c\", security_level: None }" + kV2},
      {kReq, R"({"command":"verify_last_capture","user_id":"u1","security_level":null})",
       "Dispatch VerifyLastCapture { user_id: \"u1\", security_level: None }" + kV2},
      {kReq, R"({"command":"get_template","position":0})", "Dispatch GetTemplate { position: 0 }" + kV2},
      {kReq, R"({"command":"sync_templates","entries":[]})", "Dispatch SyncTemplates { entries: [] }" + kV2},
      {kReq, R"({"command":"sync_from_storage"})", "Dispatch SyncFromStorage" + kV2},
      {kReq, R"({"command":"reconcile"})", "Dispatch Reconcile" + kV2},
      // Answered by the MQTT side itself, not a dispatcher request.
      {kReq, R"({"command":"status"})", "Status" + kV2},
      {kReq, R"({"command":"status","verbose":true})", "Status" + kV2},
  });
}

// A form feed counts as blank when the payload holds nothing but whitespace, although JSON itself
// doesn't allow it: the same character before an object is refused in the next test. The id is
// whatever follows the last slash, so it may be empty or contain a space, and it is neither
// trimmed nor changed in case.
TEST(V2Decode, BlankPayloadIsPingAndIdIsTheLastLevelAsIs) {
  check({
      {kReq, "", "Dispatch Ping" + kV2},
      {kReq, " \t\n\f\r", "Dispatch Ping" + kV2},
      {"/whorlnode/v2/request/", "", "Dispatch Ping -> V2 { id: \"\" }"},
      {"/whorlnode/v2/request/Ab-9 x", "", "Dispatch Ping -> V2 { id: \"Ab-9 x\" }"},
      // Unknown members are ignored.
      {kReq, R"({"command":"ping","extra":{"nested":[1,2]}})", "Dispatch Ping" + kV2},
      {kReq, "\n {\"command\":\"ping\"} \n", "Dispatch Ping" + kV2},
  });
}

// Two boundaries decide which message a bad position gets. 70000 doesn't fit in 16 bits and fails
// as malformed, while 65535 fits and fails the later range check, as does 3000, the first slot
// past the end. The nesting row wraps 512 arrays in the command object, which makes 513 levels,
// one over the limit. It is well-formed JSON, so it is reported as malformed rather than as a
// syntax error. Command names are case-sensitive, a repeated member is refused, and 5.0 is not
// taken for an integer.
TEST(V2Decode, RejectionsCarryTheirClass) {
  check({
      // Not well-formed JSON: syntax, premature end, trailing characters.
      {kReq, R"({"command":"ping"}x)", kBadJson, true},
      {kReq, R"({"command":"ping")", kBadJson, true},
      {kReq, "\f{\"command\":\"ping\"}", kBadJson, true},
      {kReq, R"({"command":"ping"} {})", kBadJson, true},
      // Well-formed but not fitting.
      {kReq, R"({"command":"Ping"})", kMalformed + "unknown command \"Ping\""},
      {kReq, R"({"command":"Status"})", kMalformed + "unknown command \"Status\""},
      {kReq, R"({"command":"ping","command":"ping"})", kMalformed, true},
      {kReq, R"({"position":1})", kMalformed + "missing field \"command\""},
      {kReq, R"({"command":"ping","x":)" + std::string(512, '[') + std::string(512, ']') + "}",
       kMalformed + "nested deeper than 512 levels"},
      {kReq, R"({"command":7})", kMalformed, true},
      {kReq, R"(["ping"])", kMalformed, true},
      {kReq, "null", kMalformed, true},
      {kReq, R"({"command":"set_led"})", kMalformed + "missing field \"on\""},
      {kReq, R"({"command":"set_led","on":"true"})", kMalformed, true},
      {kReq, R"({"command":"delete_by_position","position":70000})", kMalformed, true},
      {kReq, R"({"command":"delete_by_position","position":-1})", kMalformed, true},
      {kReq, R"({"command":"delete_by_position","position":5.0})", kMalformed, true},
      {kReq, R"({"command":"delete_by_position","position":"5"})", kMalformed, true},
      {kReq, R"({"command":"set_security_level","level":256})", kMalformed, true},
      {kReq, R"({"command":"identify_once","security_level":-1})", kMalformed, true},
      {kReq, R"({"command":"enroll_by_badge","badge":"b"})", kMalformed + "missing field \"contract\""},
      {kReq, R"({"command":"verify_user","user_id":null})", kMalformed, true},
      {kReq, R"({"command":"sync_templates"})", kMalformed + "missing field \"entries\""},
      {kReq, R"({"command":"sync_templates","entries":[{"position":1}]})", kMalformed, true},
      {kReq, R"({"command":"sync_templates","entries":[{"position":1,"template":"","template":""}]})", kMalformed,
       true},
      // Slot range is checked after the shape.
      {kReq, R"({"command":"get_template","position":3000})",
       kInvalidV2 + "slot position 3000 is out of range (must be 0..3000)"},
      {kReq, R"({"command":"delete_by_position","position":65535})",
       kInvalidV2 + "slot position 65535 is out of range (must be 0..3000)"},
      {kReq, R"({"command":"get_template","position":2999})", "Dispatch GetTemplate { position: 2999 }" + kV2},
  });
}

TEST(V2Decode, InvalidJsonNamesLineAndColumn) {
  // The newline after the opening brace puts the stray x on the second line. A payload on a single
  // line could not show that lines are counted.
  auto in = decode(kReq, "{\n\"command\":\"ping\"}x");
  auto* invalid = std::get_if<inbound::Invalid>(&in);
  // A fatal assertion, because the next line dereferences the pointer and it is null for any other
  // verdict.
  ASSERT_NE(invalid, nullptr);
  // Stops at the word "column", so the exact column number is left open.
  EXPECT_NE(invalid->reason.find("line 2, column"), std::string::npos) << invalid->reason;
}

// Both templates have a length divisible by three, 3 and 498 bytes, so they encode without padding
// to 4 and 664 characters. The second position is the highest valid slot.
TEST(V2Decode, SyncEntriesKeepOrderAndDecodeStrictBase64) {
  Bytes t1{1, 2, 3};
  Bytes t2(498, 0xAB);
  auto payload = R"({"command":"sync_templates","entries":[{"position":5,"template":")" + support::base64_encode(t1) +
                 R"("},{"position":2999,"template":")" + support::base64_encode(t2) + R"("}]})";
  auto in = decode(kReq, payload);
  auto* d = std::get_if<inbound::Dispatch>(&in);
  ASSERT_NE(d, nullptr) << describe(in);
  // std::get throws if the request is of another type, which GoogleTest reports as a failure of
  // this test.
  auto& sync = std::get<dispatcher::req::SyncTemplates>(d->request);
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(sync.entries.size(), 2u);
  EXPECT_EQ(sync.entries[0], (SyncEntry{5, t1}));  // the length is not checked here
  EXPECT_EQ(sync.entries[1], (SyncEntry{2999, t2}));
}

// Entries are checked in order, and within one entry the range comes before the Base64. In the
// second row slot 1 has bad Base64 and slot 3000 is out of range, and slot 1 is reported because
// it comes first. In the third row the first entry has both faults, and the range is the one
// named.
TEST(V2Decode, FirstFailingSyncEntryDecides) {
  // The expected text is taken from the Base64 decoder itself, so these rows keep passing if its
  // wording changes. What they pin is the slot number and the text around it.
  auto bad = support::base64_decode("QUJD=");  // not a multiple of 4
  // Fatal because reading error() from a result that holds a value is undefined behaviour.
  ASSERT_FALSE(bad);
  auto unpadded = support::base64_decode("QQ");
  ASSERT_FALSE(unpadded);
  // Copied into a named string for use in the second row, where it completes the message for slot
  // 1.
  const std::string unpadded_error = unpadded.error();
  check({
      {kReq, R"({"command":"sync_templates","entries":[{"position":1,"template":"QUJD"},{"position":7,"template":"QUJD="}]})",
       kMalformed + "sync entry at slot 7: base64 decode failed: " + bad.error()},
      {kReq, R"({"command":"sync_templates","entries":[{"position":1,"template":"QQ"},{"position":3000,"template":"QUJD"}]})",
       kMalformed + "sync entry at slot 1: base64 decode failed: " + unpadded_error},
      {kReq, R"({"command":"sync_templates","entries":[{"position":3000,"template":"QQ"},{"position":1,"template":"QQ"}]})",
       kInvalidV2 + "slot position 3000 is out of range (must be 0..3000)"},
      // A shape error anywhere wins over range and Base64 checks of earlier entries.
      {kReq, R"({"command":"sync_templates","entries":[{"position":3000,"template":"QQ"},{"position":1}]})", kMalformed,
       true},
  });
}

// A legacy route carries the whole topic instead of an id, so each topic needs its own prefix for
// refusals.
const std::string kLegacyInvalidEnroll = "Invalid Legacy { topic: \"/whorlnode/enroll\" }: ";
const std::string kLegacyInvalidVerify = "Invalid Legacy { topic: \"/whorlnode/verify_user\" }: ";
const std::string kLegacyInvalidDelete = "Invalid Legacy { topic: \"/whorlnode/delete/one\" }: ";
const std::string kNotAnInteger = kLegacyInvalidDelete + "delete/one payload must be a non-negative integer";

// Topics that need no data ignore their payload, so "{not json" still enables. cancel_enroll gives
// the same verdict as disable. For enrolment, badge and contract win over user when all three are
// present, and a null counts as absent: with a null contract the row falls back to the user.
// Unknown members such as "other" are skipped. Blanks around the number for delete/one are
// accepted.
TEST(LegacyDecode, TopicsAndPayloads) {
  check({
      {"/whorlnode/ping", "whatever", "Dispatch Ping -> Legacy { topic: \"/whorlnode/ping\" }"},
      {"/whorlnode/enable", "{not json", "Enable"},
      {"/whorlnode/disable", "", "Disable"},
      {"/whorlnode/cancel_enroll", "x", "Disable"},
      {"/whorlnode/delete/all", "x", "Dispatch DeleteAll -> Legacy { topic: \"/whorlnode/delete/all\" }"},
      {"/whorlnode/add_data", "", "Dispatch Reconcile -> Legacy { topic: \"/whorlnode/add_data\" }"},
      {"/whorlnode/enroll", R"({"user":"u1"})",
       "Enroll EnrollUser { user_id: \"u1\" } -> Legacy { topic: \"/whorlnode/enroll\" }"},
      {"/whorlnode/enroll", R"({"user":"u1","badge":"b","contract":"c","other":[1]})",
       "Enroll EnrollByBadge { badge: \"b\", contract: \"c\" } -> Legacy { topic: \"/whorlnode/enroll\" }"},
      {"/whorlnode/enroll", R"({"user":"u1","badge":"b","contract":null})",
       "Enroll EnrollUser { user_id: \"u1\" } -> Legacy { topic: \"/whorlnode/enroll\" }"},
      {"/whorlnode/verify_user", R"({"user":"u1","security_level":3})",
       "Dispatch VerifyUser { user_id: \"u1\", security_level: Some(3) } -> Legacy { topic: \"/whorlnode/verify_user\" }"},
      {"/whorlnode/verify_user", R"({"badge":"b","contract":"c","security_level":null})",
       "Dispatch VerifyByBadge { badge: \"b\", contract: \"c\", security_level: None } -> Legacy { topic: "
       "\"/whorlnode/verify_user\" }"},
      {"/whorlnode/delete/one", "2999",
       "Dispatch DeleteByPosition(2999) -> Legacy { topic: \"/whorlnode/delete/one\" }"},
      {"/whorlnode/delete/one", " 0 ", "Dispatch DeleteByPosition(0) -> Legacy { topic: \"/whorlnode/delete/one\" }"},
      // Not handled: exact byte comparison of topics.
      {"/whorlnode/Ping", "", "Ignored"},
      {"/whorlnode/ping/", "", "Ignored"},
      {"/whorlnode/data_sync", "", "Ignored"},
      {"/whorlnode/v2/request", "", "Ignored"},
      {"/whorlnode/v2/reply/a1", "", "Ignored"},
  });
}

// Two refusals are kept apart for enroll and verify_user: one for a payload that cannot be read,
// and one for a readable object that identifies nobody, such as "{}" or a null user with only a
// contract. Unlike a V2 request, an empty enroll payload has no default meaning and is malformed.
// For delete/one, 65535 still fits in 16 bits and is out of range, whereas 65536 no longer counts
// as an acceptable integer.
TEST(LegacyDecode, Rejections) {
  check({
      {"/whorlnode/enroll", R"({"badge":"b"})",
       kLegacyInvalidEnroll + "enroll payload must have 'user' or 'badge'+'contract'"},
      {"/whorlnode/enroll", R"({"user":null,"contract":"c"})",
       kLegacyInvalidEnroll + "enroll payload must have 'user' or 'badge'+'contract'"},
      {"/whorlnode/enroll", "", kLegacyInvalidEnroll + "enroll payload malformed: ", true},
      {"/whorlnode/enroll", R"({"user":5})", kLegacyInvalidEnroll + "enroll payload malformed: ", true},
      {"/whorlnode/enroll", R"(["u1"])", kLegacyInvalidEnroll + "enroll payload malformed: ", true},
      {"/whorlnode/enroll", R"({"user":"a","user":"b"})", kLegacyInvalidEnroll + "enroll payload malformed: ", true},
      {"/whorlnode/enroll", R"({"user":"u1"} x)", kLegacyInvalidEnroll + "enroll payload malformed: ", true},
      {"/whorlnode/verify_user", "{}",
       kLegacyInvalidVerify + "verify_user payload must have 'user' or 'badge'+'contract'"},
      {"/whorlnode/verify_user", R"({"user":"u1","security_level":256})",
       kLegacyInvalidVerify + "verify_user payload malformed: ", true},
      {"/whorlnode/verify_user", "nope", kLegacyInvalidVerify + "verify_user payload malformed: ", true},
      {"/whorlnode/delete/one", "3000", kLegacyInvalidDelete + "slot 3000 out of range"},
      {"/whorlnode/delete/one", "65535", kLegacyInvalidDelete + "slot 65535 out of range"},
      {"/whorlnode/delete/one", "65536", kNotAnInteger},
      {"/whorlnode/delete/one", "70000", kNotAnInteger},
      {"/whorlnode/delete/one", "-1", kNotAnInteger},
      {"/whorlnode/delete/one", "5.0", kNotAnInteger},
      {"/whorlnode/delete/one", "\"5\"", kNotAnInteger},
      {"/whorlnode/delete/one", "", kNotAnInteger},
      {"/whorlnode/delete/one", "5 6", kNotAnInteger},
  });
}

TEST(Oversized, RefusedUnderTheRouteOfItsTopic) {
  // A plain character pointer, so it can be appended to the std::string constants below, but the
  // literal prefix further down has to be wrapped in std::string first.
  auto reason = "payload too large: publication of 10300 bytes exceeds the limit of 10240 bytes";
  EXPECT_EQ(describe(refuse_oversized(kReq, 10300)), kInvalidV2 + reason);
  EXPECT_EQ(describe(refuse_oversized("/whorlnode/enroll", 10300)), kLegacyInvalidEnroll + reason);
  // decode() gives enable no reply route, yet a refusal of the same topic still names it. A topic
  // that isn't handled stays ignored whatever its size.
  EXPECT_EQ(describe(refuse_oversized("/whorlnode/enable", 10300)),
            std::string("Invalid Legacy { topic: \"/whorlnode/enable\" }: ") + reason);
  EXPECT_EQ(describe(refuse_oversized("/elsewhere", 10300)), "Ignored");
}

// MQTT gives a packet id only to publications above QoS 0, so the last argument decides whether
// two bytes are added.
TEST(Oversized, PacketSizeCountsHeaderTopicAndPacketId) {
  // fixed header 1 + length 1 + topic length 2 + "a/b" + packet id 2 + payload 5
  EXPECT_EQ(publish_packet_size("a/b", 5, 1), 14u);
  // The same packet without its packet id: 1 + 1 + 2 + 3 + 5 = 12.
  EXPECT_EQ(publish_packet_size("a/b", 5, 0), 12u);
  // The remaining length takes a second byte from 128 on.
  EXPECT_EQ(publish_packet_size("a", 124, 0), 1u + 1u + 127u);
  // The remaining length is 2 for the topic length, 1 for the topic and 125 for the payload, 128
  // in all. One length byte holds at most 127, so the total is 131, two more than for a payload of
  // 124 although only one byte was added.
  EXPECT_EQ(publish_packet_size("a", 125, 0), 1u + 2u + 128u);
}

}  // namespace
}  // namespace whorlnode::mqtt
