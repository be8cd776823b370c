// Decoding of stored template documents: the raw format and the scan for the
// reader's data packet inside legacy pickle streams.

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support/pouchdb_templates.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::template_store {
namespace {

using testing::b64;
using testing::data_packet;
using testing::pickle_of;
using testing::PickleOpcode;
using testing::sample_template;

struct DecodeCase {
  std::string name;
  std::string template_b64;
  std::optional<std::string> format;
  std::optional<Bytes> expected;
  std::string log_message;  // empty: no log line at all
  std::vector<std::pair<std::string, std::string>> fields;
};
// A failing row names itself rather than printing its fields.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

Bytes with_bad_checksum(Bytes packet) {
  packet[503] ^= 0x01;
  return packet;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<DecodeCase> decode_cases() {
  const Bytes t = sample_template(1);
  const Bytes other = sample_template(2);
  const Bytes bad_pickle = pickle_of(with_bad_checksum(data_packet(t)), PickleOpcode::BinBytes);
  Bytes cut_short = pickle_of(data_packet(t), PickleOpcode::BinBytes);
  cut_short.resize(cut_short.size() - 10);  // the announced 504 bytes run past the end
  return {
      {"raw", b64(t), "raw", t, "", {}},
      {"raw_497", b64(Bytes(497, 7)), "raw", std::nullopt, "skipping raw template with wrong size",
       {{"id", "u1"}, {"len", "497"}, {"expected", "498"}}},
      {"format_upper_case", b64(t), "RAW", std::nullopt, "skipping template with unknown format",
       {{"id", "u1"}, {"format", "RAW"}}},
      {"invalid_base64", "not base64!", "raw", std::nullopt, "skipping template doc with invalid base64",
       {{"id", "u1"}}},
      {"unpadded_base64", b64(t).substr(0, b64(t).size() - 1), std::nullopt, std::nullopt,
       "skipping template doc with invalid base64", {{"id", "u1"}}},
      {"legacy_binbytes", b64(pickle_of(data_packet(t), PickleOpcode::BinBytes)), std::nullopt, t,
       "decoded legacy pickle template", {{"id", "u1"}}},
      {"legacy_eight_byte_length", b64(pickle_of(data_packet(t), PickleOpcode::EightByteLength)), std::nullopt, t,
       "decoded legacy pickle template", {{"id", "u1"}}},
      {"legacy_bad_checksum", b64(bad_pickle), std::nullopt, std::nullopt,
       "skipping legacy template doc with unreadable pickle", {{"id", "u1"}, {"len", std::to_string(bad_pickle.size())}}},
      {"legacy_packet_cut_short", b64(cut_short), std::nullopt, std::nullopt,
       "skipping legacy template doc with unreadable pickle", {{"id", "u1"}, {"len", std::to_string(cut_short.size())}}},
      {"legacy_first_valid_candidate_wins",
       b64(concat(bad_pickle, concat(pickle_of(data_packet(other), PickleOpcode::BinBytes),
                                     pickle_of(data_packet(t), PickleOpcode::BinBytes)))),
       std::nullopt, other, "decoded legacy pickle template", {{"id", "u1"}}},
      {"legacy_bare_498_bytes", b64(t), std::nullopt, t, "", {}},
      {"legacy_packet_alone_without_opcode", b64(data_packet(t)), std::nullopt, std::nullopt,
       "skipping legacy template doc with unreadable pickle", {{"id", "u1"}, {"len", "504"}}},
  };
}

class DecodeTemplate : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTemplate, AnswersAndLogsWhy) {
  const auto& c = GetParam();
  log::Capture capture;
  TemplateDoc doc{"u1", std::nullopt, c.template_b64, c.format, true};
  EXPECT_EQ(CouchDbTemplateStore::decode_template(doc), c.expected);
  auto records = capture.records();
  if (c.log_message.empty()) {
    EXPECT_TRUE(records.empty()) << records.front().message;
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, c.log_message);
  EXPECT_EQ(records[0].target, "whorlnode::template_store::couchdb");
  for (const auto& [name, value] : c.fields) EXPECT_EQ(records[0].field(name), value) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTemplate, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReadTemplateDoc, DefaultsAndNullsAndWrongTypes) {
  auto doc = read_template_doc(nlohmann::json::parse(R"({"_id":"a","template":"AA==","format":null})"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_FALSE(doc->format.has_value());
  EXPECT_TRUE(doc->enabled);

  for (const char* bad : {R"({"_id":"a"})", R"({"template":"AA=="})", R"({"_id":"a","template":"AA==","enabled":"no"})",
                          R"({"_id":1,"template":"AA=="})", R"([1,2])"}) {
    EXPECT_FALSE(read_template_doc(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace whorlnode::template_store
