// Requests through a real broker: the v2 envelope and the legacy topics, as a
// client sees them.

#include "mqtt_fixture.hpp"

#include <nlohmann/json.hpp>

namespace whorlnode::testing {
namespace {

// Upper limit for one request's answer. The enrollment test below allows 10s instead, because
// three press-and-lift rounds pass before its reply.
constexpr auto kRequestWait = 3s;

// `head` + padding + `tail` filling a PUBLISH packet (QoS 1) on `topic` to exactly `packet_size` bytes.
std::string padded(const std::string& topic, const std::string& head, char pad, const std::string& tail,
                   std::size_t packet_size) {
  // The packet size is measured rather than computed, because topic and header count toward it as
  // well as the payload. The loop asks whether one more byte would still fit and stops at the
  // largest padding that does. If `head` and `tail` alone already reach the size, `room` stays 0
  // and the result may be larger than asked for.
  std::size_t room = 0;
  while (mqtt::publish_packet_size(topic, head.size() + tail.size() + room + 1, 1) <= packet_size) ++room;
  return head + std::string(room, pad) + tail;
}

// Two edges in one request: an empty payload is taken as a ping, and an empty id, with nothing
// after the last slash, is mirrored in a reply topic that also ends in a slash.
TEST_F(MqttServiceTest, V2PingWithEmptyPayloadAndEmptyId) {
  start_service();
  client->publish("/whorlnode/v2/request/", "");
  auto reply = client->wait_for("/whorlnode/v2/reply/", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"pong"}})");
  // Every publication of the service is QoS 1 and not retained.
  EXPECT_EQ(reply->qos, 1);
  EXPECT_FALSE(reply->retained);

  client->publish("/whorlnode/v2/request/a1", R"({"command":"enroll_count"})");
  reply = client->wait_for("/whorlnode/v2/reply/a1", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"enroll_count","count":0}})");

  // A reply can reach the client before its log line is seen here, so both lines are awaited
  // before the lists are compared. start_service cleared the log after its own readiness ping,
  // which is why the lists begin with this test's requests.
  ASSERT_TRUE(wait_log("mqtt reply sent", 2));
  EXPECT_EQ(field_values("mqtt request received", "request"), (std::vector<std::string>{"Ping", "EnrollCount"}));
  EXPECT_EQ(field_values("mqtt reply sent", "reply_topic"),
            (std::vector<std::string>{"/whorlnode/v2/reply/", "/whorlnode/v2/reply/a1"}));
}

// Each payload fails at a different stage, yet all must come back under the same error code, told
// apart only by the message.
TEST_F(MqttServiceTest, EveryInvalidRequestClassIsAnswered) {
  start_service("/whorlnode/v2/reply/#");
  struct Case {
    std::string payload;
    std::string message_prefix;
  };
  // In order: text after a complete JSON object, a command name in the wrong case, a repeated key,
  // a slot one past the end (3000 is itself refused, so the upper bound in the message is
  // exclusive), and a sync list whose second entry is base64 without its padding. That last error
  // names slot 2, so the first entry had passed.
  std::vector<Case> cases = {
      {R"({"command":"ping"}x)", "payload is not valid JSON: "},
      {R"({"command":"Ping"})", "unknown command or malformed payload: "},
      {R"({"command":"ping","command":"ping"})", "unknown command or malformed payload: "},
      {R"({"command":"get_template","position":3000})", "slot position 3000 is out of range (must be 0..3000)"},
      {R"({"command":"sync_templates","entries":[{"position":1,"template":"QUJD"},{"position":2,"template":"QQ"}]})",
       "unknown command or malformed payload: sync entry at slot 2: base64 decode failed: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto id = "bad-" + std::to_string(i);
    client->publish("/whorlnode/v2/request/" + id, cases[i].payload);
    auto reply = client->wait_for("/whorlnode/v2/reply/" + id, kRequestWait);
    ASSERT_TRUE(reply) << cases[i].payload;
    auto json = nlohmann::json::parse(reply->payload);
    // Checked on the raw text because parsing loses the key order: the first 31 characters run up
    // to the "in" of "invalid-request" and show that "ok" comes before "error".
    EXPECT_EQ(reply->payload.substr(0, 31), R"({"ok":false,"error":{"code":"in)");
    EXPECT_EQ(json["error"]["code"], "invalid-request");
    EXPECT_TRUE(json["error"]["message"].get<std::string>().starts_with(cases[i].message_prefix))
        << json["error"]["message"];
  }
  // Read without a wait, so this relies on each rejection being logged before its reply goes out,
  // and logged once.
  EXPECT_EQ(logs.find("invalid payload").size(), cases.size());
  // A dispatcher error is an ordinary error reply.
  client->publish("/whorlnode/v2/request/e1", R"({"command":"delete_by_user","user_id":"nobody"})");
  auto reply = client->wait_for("/whorlnode/v2/reply/e1", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":false,"error":{"code":"not-enrolled","message":"unknown user or position"}})");
}

// Silence can't be awaited directly, so a ping is sent after the two bad requests: once its answer
// is here, an answer to either of them would be expected to have arrived before it.
TEST_F(MqttServiceTest, LegacyRejectionIsLoggedAndNotAnswered) {
  start_service();
  client->publish("/whorlnode/delete/one", "3000");
  client->publish("/whorlnode/enroll", R"({"badge":"b"})");
  ASSERT_TRUE(wait_log("invalid payload", 2));
  EXPECT_EQ(field_values("invalid payload", "reason"),
            (std::vector<std::string>{"slot 3000 out of range", "enroll payload must have 'user' or 'badge'+'contract'"}));
  // The legacy ping answers on "/whorlnode/connected"; nothing else came before it.
  client->publish("/whorlnode/ping", "anything");
  ASSERT_TRUE(client->wait_for("/whorlnode/connected", kRequestWait));
  // The client is subscribed to "#" and so receives its own three publications too; they are left
  // out by exact topic, which keeps result topics such as "/whorlnode/delete/one/error" visible.
  auto from_service = received([](const std::string& t) {
    return t != "/whorlnode/delete/one" && t != "/whorlnode/enroll" && t != "/whorlnode/ping";
  });
  EXPECT_EQ(from_service, (std::vector<std::string>{"/whorlnode/connected "}));
}

// The filter needs two levels after "delete", so it matches "delete/one/success" but not
// "delete/one": the client sees results and never its own requests.
TEST_F(MqttServiceTest, LegacyDeleteAnswersOnResultTopics) {
  storage->put({"u7", 7, std::nullopt});
  sim.set_slot(7, reader_sim::Simulator::template_for("u7"));
  start_service("/whorlnode/delete/+/+");
  client->publish("/whorlnode/delete/one", "7");
  auto ok = client->wait_for("/whorlnode/delete/one/success", kRequestWait);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, "");
  // Armed only after the first delete has succeeded, or that one would use up the fault. Slot 8
  // was never filled, so the "storage: " prefix shows that the fault decided the answer, not the
  // missing record.
  storage->fail_next(1);
  client->publish("/whorlnode/delete/one", "8");
  auto failed = client->wait_for("/whorlnode/delete/one/error", kRequestWait);
  ASSERT_TRUE(failed);
  // The plain display text, not JSON.
  EXPECT_TRUE(failed->payload.starts_with("storage: ")) << failed->payload;
  EXPECT_NE(failed->payload.find(FakeStorage::kFaultText), std::string::npos) << failed->payload;
  // The reader refuses to clear its database: a plain error text again.
  sim.nack_next(DeviceCommand::DeleteAll, protocol::NackCode{protocol::NackCode::Kind::CommErr, 0});
  client->publish("/whorlnode/delete/all", "");
  auto refused = client->wait_for("/whorlnode/delete/all/error", kRequestWait);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->payload.starts_with("driver: ")) << refused->payload;
  // The refusal was armed for one command only, so the same request now goes through, with a
  // template in the reader to clear.
  sim.set_slot(9, reader_sim::Simulator::template_for("u9"));
  client->publish("/whorlnode/delete/all", "");
  auto all = client->wait_for("/whorlnode/delete/all/success", kRequestWait);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->payload, R"({"delete_all":true})");
}

// The user is known to storage and to the template store, but slot 3 of the reader is empty. The
// fixture turns the start-up reconcile off, so only this request can fill it.
TEST_F(MqttServiceTest, AddDataAnnouncesTheReconcileBeforeItRuns) {
  storage->put({"u3", 3, std::nullopt});
  templates->set("u3", reader_sim::Simulator::template_for("u3"));
  start_service();
  client->publish("/whorlnode/add_data", "");
  ASSERT_TRUE(client->wait_for("/whorlnode/data_sync/success", kRequestWait));
  // The prefix matches both the announcement and the result. Since the result was awaited first,
  // the announcement must already be in the list, and ahead of it.
  auto seen = received([](const std::string& t) { return t.starts_with("/whorlnode/data_sync"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"/whorlnode/data_sync {\"ok\":true}",
                                            "/whorlnode/data_sync/success {\"ok\":true}"}));
  // The reconcile restored the missing template, so it really ran in between.
  EXPECT_EQ(sim.slot(3), reader_sim::Simulator::template_for("u3"));
  ASSERT_TRUE(wait_log("mqtt request received"));
  EXPECT_EQ(field_values("mqtt request received", "request"), (std::vector<std::string>{"Reconcile"}));
}

// The finger script is installed before the event loop starts, so the dispatcher's first poll for
// a press already finds it.
TEST_F(MqttServiceTest, V2EnrollmentEventsInOrderWithBuzzer) {
  script_finger("thumb");
  start_service();
  client->publish("/whorlnode/v2/request/en1", R"({"command":"enroll_user","user_id":"u1"})");
  auto reply = client->wait_for("/whorlnode/v2/reply/en1", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"enrolled_at","position":0}})");
  auto seen = received([](const std::string& t) {
    return t.starts_with("/whorlnode/v2/event/") || t == "pcb-control" || t.starts_with("/whorlnode/enroll/");
  });
  // Four messages for each of three steps: the legacy prompt, its v2 twin, the buzzer, then the
  // completed step. The list is taken right after the reply with no further wait, so all twelve
  // must arrive before it. A trailing space marks an empty payload.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/whorlnode/enroll/step/1 ",
                      "/whorlnode/v2/event/enroll_waiting {\"step\":1}",
                      "pcb-control buzzer/single",
                      "/whorlnode/v2/event/enroll_step_complete {\"step\":1}",
                      "/whorlnode/enroll/step/2 ",
                      "/whorlnode/v2/event/enroll_waiting {\"step\":2}",
                      "pcb-control buzzer/single",
                      "/whorlnode/v2/event/enroll_step_complete {\"step\":2}",
                      "/whorlnode/enroll/step/3 ",
                      "/whorlnode/v2/event/enroll_waiting {\"step\":3}",
                      "pcb-control buzzer/single",
                      "/whorlnode/v2/event/enroll_step_complete {\"step\":3}",
                  }));
  for (const auto& m : client->messages()) {
    EXPECT_EQ(m.qos, 1) << m.topic;
    EXPECT_FALSE(m.retained) << m.topic;
  }
  EXPECT_EQ(storage->at(0)->user_id, "u1");
}

TEST_F(MqttServiceTest, IdentificationEventsOnLegacyAndV2Topics) {
  storage->put({"alice", 5, std::nullopt});
  sim.set_slot(5, reader_sim::Simulator::template_for("alice"));
  // The finger is on the sensor before the request is sent, so the identification doesn't have to
  // wait for a touch.
  sim.press("alice");
  start_service();
  client->publish("/whorlnode/v2/request/id1", R"({"command":"identify_once"})");
  auto reply = client->wait_for("/whorlnode/v2/reply/id1", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"identified","user_id":"alice","position":5}})");
  // "/whorlnode/v2/re" is the common start of the request and reply topics; excluding it leaves
  // the v2 events and the legacy topics.
  auto seen = received([](const std::string& t) { return t.starts_with("/whorlnode/") && !t.starts_with("/whorlnode/v2/re"); });
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/whorlnode/touched ",
                      "/whorlnode/v2/event/finger_touched {}",
                      "/whorlnode/identified {\"user\":{\"position\":5,\"rut\":\"alice\"}}",
                      "/whorlnode/v2/event/identified {\"position\":5,\"user_id\":\"alice\"}",
                  }));
}

TEST_F(MqttServiceTest, BackToBackRequestsDoNotWaitForEachOther) {
  // Must be set before start_service, which copies the timing into the dispatcher's configuration.
  dispatcher_timing.first_touch_wait = 400ms;
  start_service("/whorlnode/v2/reply/#");
  // Nobody touches the sensor: the identification holds the reader until its wait ends.
  client->publish("/whorlnode/v2/request/slow", R"({"command":"identify_once"})");
  client->publish("/whorlnode/v2/request/fast", "");
  // Both requests have to be logged within the 400ms that the identification holds the reader; on
  // a slower run the first reply could already be there and the next check would fail.
  ASSERT_TRUE(wait_log("mqtt request received", 2));
  EXPECT_TRUE(client->messages().empty()) << "the second request was taken before the first was answered";
  ASSERT_TRUE(client->wait_count(2, 5s));
  auto seen = received([](const std::string&) { return true; });
  ASSERT_EQ(seen.size(), 2u);
  // Only the topic matters here: the slow request is answered first although the ping needs no
  // touch, so replies keep the order of arrival.
  EXPECT_TRUE(seen[0].starts_with("/whorlnode/v2/reply/slow ")) << seen[0];
  EXPECT_EQ(seen[1], R"(/whorlnode/v2/reply/fast {"ok":true,"result":{"kind":"pong"}})");
}

// The test broker, like a deployed one, cuts off anything well past the limit
// (next test); a publication a byte over it still reaches the service, which
// must refuse it by itself.
TEST_F(MqttServiceTest, OversizedPublicationIsRefusedAloneAndServiceGoesOn) {
  start_service("/whorlnode/v2/reply/#");
  // One byte over the limit, 10241 in all. The topic given to `padded` must be the one published
  // on, since its length is part of the packet.
  const std::string big =
      padded("/whorlnode/v2/request/big", R"({"command":"ping","pad":")", 'x', R"("})", mqtt::kMaxPacketSize + 1);
  client->publish("/whorlnode/v2/request/big", big);
  auto reply = client->wait_for("/whorlnode/v2/reply/big", kRequestWait);
  ASSERT_TRUE(reply);
  auto json = nlohmann::json::parse(reply->payload);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["error"]["code"], "invalid-request");
  auto message = json["error"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("payload too large: ")) << message;
  EXPECT_NE(message.find("10240 bytes"), std::string::npos) << message;

  client->publish("/whorlnode/enroll",
                  padded("/whorlnode/enroll", R"({"user":")", 'u', R"("})", mqtt::kMaxPacketSize + 1));
  // The count includes the v2 refusal above, so the legacy one is the second entry, index 1.
  ASSERT_TRUE(wait_log("invalid payload", 2));
  EXPECT_TRUE(field_values("invalid payload", "reason")[1].starts_with("payload too large: "));

  // The connection is still up and serving; the limit is on the packet, so
  // a request just under it still goes through.
  const std::string topic = "/whorlnode/v2/request/edge";
  // Filled to exactly 10240 bytes: the limit itself is accepted, and 10241 was refused.
  client->publish(topic, padded(topic, R"({"command":"ping","pad":")", 'y', R"("})", 10240));
  reply = client->wait_for("/whorlnode/v2/reply/edge", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"pong"}})");
  EXPECT_FALSE(run_result().has_value());
}

// A publication well past the limit never reaches the service's memory: the
// broker closes the publisher's connection, and the service goes on serving.
TEST_F(MqttServiceTest, TheBrokerCutsOffAPublicationFarPastTheLimit) {
  start_service("/whorlnode/v2/reply/#");
  {
    // A separate client, because the broker closes the whole connection of the sender; `client`
    // must stay connected to check the service afterwards.
    MqttTestClient rogue(broker.port(), "rogue-client");
    // 262144 bytes, sent without waiting for an acknowledgement, as the broker disconnects instead
    // of giving one.
    rogue.publish_nowait("/whorlnode/v2/request/huge", std::string(256 * 1024, 'h'));
    ASSERT_TRUE(poll_until(
        [&] { return broker.log().find("Client rogue-client disconnected due to oversize packet") != std::string::npos; },
        kRequestWait))
        << broker.log();
  }
  EXPECT_FALSE(logs.contains("mqtt request received"));
  EXPECT_FALSE(logs.contains("invalid payload"));
  client->publish("/whorlnode/v2/request/still", "");
  auto reply = client->wait_for("/whorlnode/v2/reply/still", kRequestWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"ok":true,"result":{"kind":"pong"}})");
  // Asked after the later request was answered, so a reply to the huge one has had its time; the
  // 200ms is a last margin.
  EXPECT_TRUE(client->wait_for("/whorlnode/v2/reply/huge", 200ms) == std::nullopt);
  EXPECT_FALSE(run_result().has_value());
}

}  // namespace
}  // namespace whorlnode::testing
