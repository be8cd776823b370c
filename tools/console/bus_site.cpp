/*
 * Connects the console to a site's doors over MQTT and to their records in CouchDB. One reader
 * thread takes the incoming messages and turns them into door states, replies and live events; a
 * poller thread asks the doors for their status; each enrollment runs on a worker thread. A
 * request is entered in pending_ under a random id before it is published, and the reader finds it
 * again by the id in the reply's topic. mutex_ guards the doors, requests and queues, and is
 * released before CouchDB, the push callback or a Pending's own mutex is used.
 */
#include "console/bus_site.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/couch.hpp"
#include "console/enrollments.hpp"
#include "console/trail_reader.hpp"
#include "ctl/cli.hpp"
#include "ctl/doors.hpp"
#include "ctl/link.hpp"
#include "ctl/render.hpp"
#include "mqtt/topics.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace whorlnode::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace topics = mqtt::topics;

constexpr std::string_view kSiteTarget = "whorlnode::console::site";

// Each thread has its own generator, so no lock is needed. `digits` must stay below 16, because a
// shift by 64 bits is undefined; 12 digits keep the low 48 bits, padded with zeros on the left.
std::string random_hex(int digits) {
  static thread_local std::mt19937_64 bits{std::random_device{}()};
  return fmt::format("{:0{}x}", bits() & ((1ULL << (4 * digits)) - 1), digits);
}

std::string now_text() { return ctl::utc_text_ms(std::chrono::system_clock::now()); }

// Whole seconds are shown without a fraction: 2000 ms gives "2 s" and 1500 ms gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// What the page may see of a status answer: everything but anything that
// could carry a template (no status member does today; one that is added
// stays out by its name).
json shown_status(json result) {
  if (!result.is_object()) return result;
  for (auto it = result.begin(); it != result.end();) {
    if (it.key().find("template") != std::string::npos)
      it = result.erase(it);
    else
      ++it;
  }
  return result;
}

// A status that differs only by the time it was taken is no news.
json comparable(const json& status) {
  json c = status;
  if (c.is_object()) c.erase("uptime_s");
  return c;
}

// A request in flight: its reply is waited for by a caller, or handed to a
// callback (the status polls).
struct Pending {
  std::string door;
  // Guards `reply` and, for a waiting caller, `deadline`. The two callbacks are set before send()
  // and not changed afterwards, since the reader thread may use them as soon as the request is
  // out.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> reply;
  Clock::time_point deadline;
  // Enrollment progress of this door goes to the request that asked for it.
  std::function<void(const std::string& event, const json& payload)> progress;
  std::function<void(const std::string& reply)> on_reply;  // async when set
};

// Guarded by BusSite::mutex_. `status` is dropped when the door goes down or stops answering,
// while last_seen, answered_once and enrollment_db outlive it.
struct DoorState {
  std::string bridge;  // the retained bridge state; "1" in single-door mode once it answers
  std::optional<json> status;
  std::optional<std::string> last_seen;
  bool status_pending = false;
  bool answered_once = false;
  std::optional<std::string> enrollment_db;
};

// Works in two modes. With single_door set, the broker is the door's own: topics carry no door
// prefix, and the door counts as up once it answers a status request. Otherwise doors are
// discovered from the retained bridge states under the site layout, and a door is up while that
// state is "1".
class BusSite final : public Site {
 public:
  BusSite(SiteSettings settings, BusTiming timing)
      : settings_(std::move(settings)),
        timing_(timing),
        couch_(settings_.couchdb_url, settings_.couchdb_password, settings_.couchdb_ca_file),
        trail_(couch_, settings_.trail_db),
        client_id_("whorlnode-console-" + random_hex(8)),
        run_id_(random_hex(8)) {
    // The one door is listed as down from the start, before anything was heard from it.
    if (settings_.single_door) doors_[*settings_.single_door].bridge = "0";
  }

  ~BusSite() override {
    {
      // Set under the mutex so that a thread about to wait on wake_ cannot miss it. closing_ says
      // the same to callers waiting in ask(), which hold a Pending's mutex and not this one.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    closing_ = true;
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (poller_.joinable()) poller_.join();
    std::vector<std::thread> workers;
    {
      // The threads are moved out and joined without the mutex, because run_enrollment() takes it
      // before it ends; joining under it would deadlock.
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers)
      if (w.joinable()) w.join();
    if (auto link = current_link()) link->disconnect();
  }

  Result<void> start() {
    // Connects on the caller's thread, so an unreachable broker is reported as the result of
    // start() and no thread has been started yet.
    if (auto connected = connect(); !connected) return connected;
    trail_.prepare();
    reader_ = std::thread([this] { read_loop(); });
    poller_ = std::thread([this] { poll_loop(); });
    return {};
  }

  void on_push(Push push) override {
    std::lock_guard lock(push_mutex_);
    push_ = std::move(push);
  }

  json doors() override {
    std::lock_guard lock(mutex_);
    return doors_json_locked();
  }

  Result<json> people(const std::string& door) override {
    std::string db;
    {
      std::lock_guard lock(mutex_);
      auto it = doors_.find(door);
      if (it == doors_.end()) return std::unexpected(no_such_door(door));
      // Remembered from the door's last answer: the people of a door that is
      // down are still in CouchDB.
      if (!it->second.enrollment_db) {
        if (!it->second.answered_once)
          return std::unexpected(
              Failure{503, fmt::format("{} has not answered yet, so where its enrollments are is not known", door)});
        return std::unexpected(Failure{
            503, fmt::format("{} does not say where its enrollments are (its service is older than the console)", door)});
      }
      // Copied so that the CouchDB read below runs without the mutex; a slow database does not
      // hold up the reader.
      db = *it->second.enrollment_db;
    }
    return read_people(couch_, db, door);
  }

  Result<json> delete_person(const Account& by, const std::string& door, const std::string& user) override {
    // The slot, for the answer and the record: the door's reply does not say.
    std::optional<unsigned> slot;
    // Has to come before the request, as the person is gone from the list afterwards. If the list
    // cannot be read the deletion still goes ahead, and the slot is answered as null.
    if (auto listed = people(door)) {
      for (const auto& p : (*listed)["people"])
        if (p["user"] == user) slot = p["slot"].get<unsigned>();
    }
    auto reply = ask(door, json{{"command", "delete_by_user"}, {"user_id", user}}, timing_.answer_within, nullptr);
    json record{{"event", "deleted"}, {"user_id", user}};
    if (slot) record["position"] = *slot;
    // A failed request is recorded too, with its error, before the failure is returned.
    if (!reply) record["error"] = reply.error().message;
    write_record(by, door, std::move(record));
    if (!reply) return std::unexpected(reply.error());
    return json{{"door", door}, {"user", user}, {"slot", slot ? json(*slot) : json(nullptr)}};
  }

  Result<json> delete_all(const Account& by, const std::string& door) override {
    std::optional<std::size_t> count;
    if (auto listed = people(door)) count = (*listed)["people"].size();
    auto reply = ask(door, json{{"command", "delete_all"}}, timing_.answer_within, nullptr);
    json record{{"event", "deleted-all"}};
    if (!reply) record["error"] = reply.error().message;
    write_record(by, door, std::move(record));
    if (!reply) return std::unexpected(reply.error());
    // When the list could not be read, the count falls back to the number of recorded slots in the
    // door's last status, and to null without one.
    if (!count) {
      std::lock_guard lock(mutex_);
      auto it = doors_.find(door);
      if (it != doors_.end() && it->second.status) {
        const json& recorded = (*it->second.status)["slots"]["recorded"];
        if (recorded.is_number_unsigned()) count = recorded.get<std::size_t>();
      }
    }
    return json{{"door", door}, {"deleted", count ? json(*count) : json(nullptr)}};
  }

  // Returns an id at once; progress and the outcome arrive later as pushed "enroll" messages with
  // that id.
  Result<std::string> enroll(const Account& by, const std::string& door, const std::string& user) override {
    if (user.empty()) return std::unexpected(Failure{400, "an enrollment needs the user's id"});
    {
      std::lock_guard lock(mutex_);
      if (auto refused = reachable_locked(door)) return std::unexpected(*refused);
      if (enrolling_.contains(door))
        return std::unexpected(Failure{409, fmt::format("an enrollment is already running on {}", door)});
      // Reserves the door in the same locked section as the check, so two callers cannot both
      // start. run_enrollment() gives it back.
      enrolling_.insert(door);
    }
    const std::string id = "enroll-" + random_hex(12);
    std::lock_guard lock(mutex_);
    // Everything is captured by value, because the caller's arguments are gone long before the
    // enrollment ends.
    workers_.emplace_back([this, by, door, user, id] { run_enrollment(by, door, user, id); });
    return id;
  }

  Result<json> trail_page(const TrailFilter& filter, const std::optional<std::string>& after,
                          std::size_t limit) override {
    return trail_.page(filter, after, limit);
  }
  Result<void> trail_csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) override {
    return trail_.csv(filter, write);
  }
  Result<json> trail_chart(const std::string& day, const std::optional<std::string>& door) override {
    return trail_.chart(day, door);
  }

 private:
  // --- the broker -------------------------------------------------------------

  std::shared_ptr<ctl::Link> current_link() {
    std::lock_guard lock(link_mutex_);
    return link_;
  }

  std::string prefix_of(const std::string& door) const {
    return settings_.single_door ? std::string() : ctl::door_prefix(settings_.layout, door);
  }

  Result<void> connect() {
    auto link = ctl::Link::connect(settings_.mqtt_host, settings_.mqtt_port, client_id_, 5s, settings_.mqtt_security);
    if (!link)
      return std::unexpected(Failure{503, fmt::format("cannot reach the MQTT broker at {}:{}: {}", settings_.mqtt_host,
                                                      settings_.mqtt_port, link.error())});
    std::shared_ptr<ctl::Link> shared(std::move(*link));
    const auto deadline = Clock::now() + 5s;
    std::vector<std::string> filters;
    // "+" is MQTT's wildcard for one topic level, so put in the door's place it subscribes to the
    // replies and events of every door at once.
    const std::string all = settings_.single_door ? std::string() : ctl::door_prefix(settings_.layout, "+");
    filters.push_back(ctl::routed(all, std::string(topics::kV2ReplyPrefix) + "+"));
    filters.push_back(ctl::routed(all, std::string(topics::kV2EventPrefix) + "+"));
    if (!settings_.single_door) filters.push_back(ctl::bridge_state_filter(settings_.layout));
    // A door's own broker tells of its service's going by the last will,
    // sooner than an unanswered status would.
    if (settings_.single_door) {
      filters.emplace_back(topics::kDisconnected);
      filters.emplace_back(topics::kConnected);
    }
    for (const auto& f : filters)
      if (auto sub = shared->subscribe(f, deadline); !sub)
        return std::unexpected(Failure{503, fmt::format("the MQTT broker refuses the console: {}", sub.error())});
    // The link is made visible only after every subscription was accepted. Otherwise a request
    // could go out whose reply would not be delivered here.
    std::lock_guard lock(link_mutex_);
    link_ = std::move(shared);
    return {};
  }

  // The door a topic is under and the service topic it carries (without its
  // leading slash).
  std::optional<std::pair<std::string, std::string>> door_and_topic(const std::string& topic) const {
    if (settings_.single_door) {
      if (!topic.starts_with("/")) return std::nullopt;
      return std::pair{*settings_.single_door, topic.substr(1)};
    }
    // The layout is cut at its door field and the topic matched against both halves. With the
    // layout "lab/{door}/" and the topic "lab/north/a/b", `before` is "lab/" and `after` is "/";
    // the door is "north", the tail "/a/b", and the result "north" with "a/b". An empty door level
    // is refused.
    const std::string_view layout = settings_.layout;
    const auto field = layout.find(ctl::kDoorField);
    if (field == std::string_view::npos) return std::nullopt;
    const std::string_view before = layout.substr(0, field);
    const std::string_view after = layout.substr(field + ctl::kDoorField.size());
    if (!topic.starts_with(before)) return std::nullopt;
    const std::string rest = topic.substr(before.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    std::string door = rest.substr(0, slash);
    std::string tail = rest.substr(slash);  // "/..." when the layout continues after {door} with "/"
    if (!tail.starts_with(after)) return std::nullopt;
    return std::pair{std::move(door), tail.substr(after.size())};
  }

  void read_loop() {
    // The leading slash is cut off because door_and_topic() returns service topics without it.
    const std::string reply_prefix = std::string(topics::kV2ReplyPrefix).substr(1);
    const std::string event_prefix = std::string(topics::kV2EventPrefix).substr(1);
    auto next_expiry = Clock::now();
    while (!stopped()) {
      auto link = current_link();
      if (!link) {
        reconnect();
        continue;
      }
      // Status answers that never came are noticed on a clock of their own:
      // a busy bus may never leave the reader idle.
      if (Clock::now() >= next_expiry) {
        expire_requests();
        next_expiry = Clock::now() + 100ms;
      }
      // The short wait bounds how long a quiet bus can delay the check for stopping and the expiry
      // of requests.
      auto next = link->next(Clock::now() + 100ms);
      if (auto* lost = std::get_if<ctl::Lost>(&next)) {
        WLOG_WARN(kSiteTarget, "MQTT broker connection lost; reconnecting", {"cause", lost->cause});
        {
          std::lock_guard lock(link_mutex_);
          // Clearing link_ sends the next turn of the loop to reconnect(). The comparison leaves a
          // newer link alone.
          if (link_ == link) link_.reset();
        }
        mark_all_unknown();
        continue;
      }
      auto* message = std::get_if<ctl::Message>(&next);
      if (!message) continue;
      if (settings_.single_door && (message->topic == topics::kDisconnected || message->topic == topics::kConnected)) {
        on_presence(message->topic == topics::kConnected);
        continue;
      }
      if (!settings_.single_door) {
        // Tried before the service topics, since a bridge state is neither a reply nor an event
        // and would be dropped further down.
        if (auto door = ctl::door_of_topic(settings_.layout, message->topic, "bridge/state")) {
          on_bridge_state(*door, message->payload);
          continue;
        }
      }
      auto where = door_and_topic(message->topic);
      if (!where) continue;
      auto& [door, service_topic] = *where;
      if (service_topic.starts_with(reply_prefix)) {
        on_reply(service_topic.substr(reply_prefix.size()), message->payload);
      } else if (service_topic.starts_with(event_prefix)) {
        on_event(door, service_topic.substr(event_prefix.size()), message->payload);
      }
    }
  }

  void reconnect() {
    {
      std::unique_lock lock(mutex_);
      // The pause between attempts ends early only for stopping; other notifications of wake_ fail
      // the predicate and the wait goes on.
      wake_.wait_for(lock, 2s, [this] { return stopping_; });
      if (stopping_) return;
    }
    if (connect()) {
      std::lock_guard lock(mutex_);
      // All doors are asked again, because the loss cleared their status. The retained bridge
      // states alone would not bring it back: on_bridge_state() ignores a state equal to the one
      // it already has.
      for (auto& [name, door] : doors_) ask_now_.insert(name);
      wake_.notify_all();
    }
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void mark_all_unknown() {
    json snapshot;
    {
      std::lock_guard lock(mutex_);
      for (auto& [name, door] : doors_) {
        // In site mode the bridge state is kept as last heard; in single-door mode it is derived
        // from answers, so it falls with the connection.
        if (settings_.single_door) door.bridge = "0";
        door.status.reset();
      }
      snapshot = doors_json_locked();
    }
    push(json{{"type", "doors"}, {"doors", snapshot["doors"]}});
  }

  void on_bridge_state(const std::string& name, const std::string& state) {
    json snapshot;
    {
      std::lock_guard lock(mutex_);
      // A name heard for the first time creates its entry here, which is how the console learns
      // which doors a site has.
      auto& door = doors_[name];
      if (door.bridge == state) return;
      const bool was_up = door.bridge == "1";
      door.bridge = state;
      if (state != "1") door.status.reset();
      // Only the change to "1" queues a status request, so a door that comes up is asked at once
      // and need not wait for the next round.
      if (state == "1" && !was_up) {
        ask_now_.insert(name);
        wake_.notify_all();
      }
      snapshot = doors_json_locked();
    }
    push(json{{"type", "doors"}, {"doors", snapshot["doors"]}});
  }

  void on_presence(bool connected) {
    json snapshot;
    {
      std::lock_guard lock(mutex_);
      auto& door = doors_[*settings_.single_door];
      if (connected) {
        // Up once it answers.
        ask_now_.insert(*settings_.single_door);
        wake_.notify_all();
        return;
      }
      // Already down, so there is nothing new to tell the page.
      if (door.bridge != "1") return;
      door.bridge = "0";
      door.status.reset();
      snapshot = doors_json_locked();
    }
    push(json{{"type", "doors"}, {"doors", snapshot["doors"]}});
  }

  void on_reply(const std::string& id, const std::string& payload) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      pending = it->second;
      // Removed under the mutex, so a second reply with the same id finds nothing, and a reply and
      // expire_requests() cannot both take the request.
      pending_.erase(it);
    }
    if (pending->on_reply) {
      pending->on_reply(payload);
      return;
    }
    std::lock_guard lock(pending->mutex);
    pending->reply = payload;
    pending->changed.notify_all();
  }

  void on_event(const std::string& door, const std::string& name, const std::string& payload) {
    auto parsed = support::parse_json_strict(payload);
    // A payload that is no JSON object becomes an empty one, so a live event is still shown, with
    // null for user, slot and reason.
    const json body = parsed && parsed->is_object() ? *parsed : json::object();
    if (name == "identified" || name == "unidentified") {
      json live{{"type", "live"}, {"door", door}, {"event", name}, {"at", now_text()},
                {"user", body.contains("user_id") ? body["user_id"] : json(nullptr)},
                {"slot", body.contains("position") ? body["position"] : json(nullptr)},
                {"reason", body.contains("reason") ? body["reason"] : json(nullptr)}};
      push(live);
      return;
    }
    if (!name.starts_with("enroll_")) return;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      // Progress events are matched by door, not by request id. That is unambiguous because
      // enroll() allows one enrollment per door and other requests carry no progress callback.
      for (auto& [id, p] : pending_)
        if (p->door == door && p->progress) pending = p;
    }
    if (pending) pending->progress(name, body);
  }

  // Status answers that never came: the door is up but its service is not
  // answering.
  void expire_requests() {
    std::vector<std::shared_ptr<Pending>> expired;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        // Only requests with a callback expire here; a caller blocked in ask() watches its own
        // deadline.
        if (it->second->on_reply && it->second->deadline < now) {
          expired.push_back(it->second);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Called after the mutex is released, because on_status() locks it. The empty string fails to
    // parse there and so counts as no answer.
    for (auto& p : expired) p->on_reply(std::string());
  }

  void poll_loop() {
    auto next_round = Clock::now();
    for (;;) {
      std::vector<std::string> ask;
      {
        std::unique_lock lock(mutex_);
        // Wakes for the next round, for a queued door or for stopping. The first round is due at
        // once, and an early wake-up for a queued door does not move the time of the next round.
        wake_.wait_until(lock, next_round, [this] { return stopping_ || !ask_now_.empty(); });
        if (stopping_) return;
        if (Clock::now() >= next_round) {
          next_round = Clock::now() + timing_.status_every;
          // A single door is polled even while it is down, since only an answer can raise it
          // again. In site mode the bridge state tells when a door is back.
          for (auto& [name, door] : doors_)
            if (settings_.single_door || door.bridge == "1") ask_now_.insert(name);
        }
        for (const auto& name : ask_now_) {
          auto& door = doors_[name];
          // One status request per door at a time. A door skipped here is not kept in the queue; a
          // later round asks it again.
          if (door.status_pending) continue;
          door.status_pending = true;
          ask.push_back(name);
        }
        ask_now_.clear();
      }
      // Sent without the mutex, as send() takes it itself and may wait for the broker.
      for (const auto& name : ask) ask_status(name);
    }
  }

  void ask_status(const std::string& name) {
    auto pending = std::make_shared<Pending>();
    pending->door = name;
    pending->deadline = Clock::now() + timing_.answer_within;
    // Runs on the reader thread, for a reply as well as for an expiry. A request that could not be
    // sent is reported directly below, so status_pending is cleared in that case too.
    pending->on_reply = [this, name](const std::string& payload) { on_status(name, payload); };
    if (!send(name, json{{"command", "status"}}, pending)) on_status(name, std::string());
  }

  void on_status(const std::string& name, const std::string& payload) {
    auto reply = support::parse_json_strict(payload);
    const bool answered = reply && reply->is_object() && (*reply)["ok"] == true && (*reply)["result"].is_object();
    json snapshot;
    {
      std::lock_guard lock(mutex_);
      auto& door = doors_[name];
      door.status_pending = false;
      bool changed = false;
      if (answered) {
        json status = shown_status((*reply)["result"]);
        door.answered_once = true;
        if (auto db = status.find("enrollment_db"); db != status.end() && db->is_string() && !db->get<std::string>().empty())
          door.enrollment_db = db->get<std::string>();
        // Compared without uptime: if only uptime_s went from 100 to 160, the new status is stored
        // but nothing is pushed.
        changed = !door.status || comparable(*door.status) != comparable(status);
        door.status = std::move(status);
        door.last_seen = now_text();
        if (settings_.single_door && door.bridge != "1") {
          door.bridge = "1";
          changed = true;
        }
      } else {
        // Decided before the reset below. Only the first missing answer is news; the following
        // ones find no status and push nothing.
        changed = door.status.has_value() || (settings_.single_door && door.bridge == "1");
        door.status.reset();
        if (settings_.single_door) door.bridge = "0";
      }
      if (!changed) return;
      snapshot = doors_json_locked();
    }
    push(json{{"type", "doors"}, {"doors", snapshot["doors"]}});
  }

  // Publishes the request with an id of its own, its reply expected by
  // `pending`. False when it could not be sent.
  bool send(const std::string& door, const json& request, const std::shared_ptr<Pending>& pending,
            std::string* failure = nullptr) {
    auto link = current_link();
    if (!link) {
      if (failure) *failure = "the console is not connected to the MQTT broker";
      return false;
    }
    const std::string id = "console-" + random_hex(12);
    {
      std::lock_guard lock(mutex_);
      // Entered before publishing, because the reply can reach the reader thread before publish()
      // returns and would otherwise be thrown away as unknown.
      pending_[id] = pending;
    }
    const std::string topic = ctl::routed(prefix_of(door), std::string(topics::kV2RequestPrefix) + id);
    auto sent = link->publish(topic, request.dump(), Clock::now() + 3s);
    if (sent) return true;
    std::lock_guard lock(mutex_);
    // No reply will come for a request that was not sent, so its entry is taken out again.
    pending_.erase(id);
    if (failure) *failure = sent.error();
    return false;
  }

  // --- requests ---------------------------------------------------------------

  Failure no_such_door(const std::string& door) const {
    return Failure{404, fmt::format("there is no door {} on this site", door)};
  }

  std::optional<Failure> reachable_locked(const std::string& door) const {
    auto it = doors_.find(door);
    if (it == doors_.end()) return no_such_door(door);
    if (settings_.single_door) {
      if (it->second.bridge != "1") return Failure{503, fmt::format("{} does not answer", door)};
      return std::nullopt;
    }
    if (it->second.bridge != "1")
      return Failure{503, fmt::format("{} is down: its broker is not connected to the site", door)};
    return std::nullopt;
  }

  // Sends the request and waits for its reply; progress of the door's
  // enrollment restarts the wait, as it shows the service at work.
  Result<json> ask(const std::string& door, const json& request, std::chrono::milliseconds quiet,
                   std::function<void(const std::string&, const json&)> progress) {
    {
      std::lock_guard lock(mutex_);
      if (auto refused = reachable_locked(door)) return std::unexpected(*refused);
    }
    auto pending = std::make_shared<Pending>();
    pending->door = door;
    pending->deadline = Clock::now() + quiet;
    if (progress) {
      // The callback is stored inside the Pending itself, so a shared pointer here would form a
      // cycle and the Pending would never be freed.
      std::weak_ptr<Pending> weak = pending;
      pending->progress = [weak, quiet, progress](const std::string& event, const json& payload) {
        if (auto p = weak.lock()) {
          std::lock_guard lock(p->mutex);
          // With a `quiet` of 10 s and progress after 8 s, the wait now lasts until 18 s after the
          // start. It limits the silence, not the whole enrollment.
          p->deadline = Clock::now() + quiet;
        }
        progress(event, payload);
      };
    }
    std::string failure;
    if (!send(door, request, pending, &failure))
      return std::unexpected(Failure{503, fmt::format("the request cannot be sent to {}: {}", door, failure)});
    std::unique_lock lock(pending->mutex);
    for (;;) {
      // Looked at before the deadline, so a reply that has arrived counts even if the time is up.
      if (pending->reply) break;
      if (closing_) return std::unexpected(Failure{503, "the console is stopping"});
      if (Clock::now() >= pending->deadline) {
        // Released before mutex_ is taken, so the two are not held together. The entry is then
        // searched by pointer, because its id is known only inside send().
        lock.unlock();
        std::lock_guard site_lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
          if (it->second == pending) {
            pending_.erase(it);
            break;
          }
        return std::unexpected(Failure{504, fmt::format("{} did not answer within {}", door, seconds_text(quiet))});
      }
      // Waits in steps of at most 100 ms: closing_ is set without notifying `changed`, and a
      // deadline moved by progress is read again on each turn.
      pending->changed.wait_until(lock, std::min(pending->deadline, Clock::now() + 100ms));
    }
    auto reply = support::parse_json_strict(*pending->reply);
    if (!reply || !reply->is_object() || !reply->contains("ok"))
      return std::unexpected(Failure{502, fmt::format("{} gave an answer that is not a reply", door)});
    if ((*reply)["ok"] == true) return reply->value("result", json::object());
    const json error = reply->value("error", json::object());
    const std::string code = error.value("code", std::string("error"));
    std::string message = error.value("message", std::string());
    if (message.empty()) message = code;
    // The failure statuses tell the cases apart: 404 for someone not enrolled, 409 for other
    // refusals by the door, 502 for an unusable answer, 503 for a door that cannot be reached and
    // 504 for silence.
    const int status = code == "not-enrolled" ? 404 : 409;
    return std::unexpected(Failure{status, message});
  }

  void run_enrollment(const Account& by, const std::string& door, const std::string& user, const std::string& id) {
    // Called on the reader thread while this one waits in ask(). One event may render to several
    // lines, and each is pushed as a message of its own.
    auto progress = [this, door, user, id](const std::string& event, const json& payload) {
      for (const auto& line : ctl::render_progress(event, payload))
        push(json{{"type", "enroll"}, {"id", id}, {"door", door}, {"user", user}, {"text", line}, {"done", false}});
    };
    auto reply = ask(door, json{{"command", "enroll_user"}, {"user_id", user}}, timing_.enroll_quiet, progress);
    json end{{"type", "enroll"}, {"id", id}, {"door", door}, {"user", user}, {"done", true}};
    json record{{"user_id", user}};
    // A successful reply without a position is treated as a failure, since there is no slot to
    // report or record.
    if (reply && reply->contains("position")) {
      end["ok"] = true;
      end["slot"] = (*reply)["position"];
      end["text"] = fmt::format("enrolled at slot {}", (*reply)["position"].dump());
      record["event"] = "enrolled";
      record["position"] = (*reply)["position"];
    } else {
      end["ok"] = false;
      end["text"] = reply ? std::string("the door's answer names no slot") : reply.error().message;
      record["event"] = "enroll-failed";
      record["error"] = end["text"];
    }
    write_record(by, door, std::move(record));
    {
      std::lock_guard lock(mutex_);
      // Given back before the final message is pushed, so a page that reacts to "done" by starting
      // the next enrollment is not refused for this one.
      enrolling_.erase(door);
    }
    push(end);
  }

  // The console's own line in the trail: who in the console did it, beside
  // the door's record of the request. A trail that cannot take it costs the
  // action nothing.
  void write_record(const Account& by, const std::string& door, json record) {
    const std::string at = now_text();
    const std::uint64_t seq = ++sequence_;
    // Builds an id such as access:DOOR:TIME:RUN-00000001. The sequence starts again with each run
    // of the console, so the random run id keeps records of different runs apart.
    record["_id"] = fmt::format("access:{}:{}:{}-{:08}", door, at, run_id_, seq);
    record["type"] = "access";
    record["reader"] = door;
    record["at"] = at;
    record["via"] = "console";
    record["by"] = by.name;
    const std::string id = record["_id"].get<std::string>();
    // Two ways to fail are told apart below: the request got no answer at all, or CouchDB answered
    // with a refusal.
    auto written = couch_.request("PUT", doc_path(settings_.trail_db, id), record.dump());
    // Said where the operator of the console looks: the action itself is done.
    if (!written)
      WLOG_WARN(kSiteTarget, "console trail record not written", {"id", id}, {"error", written.error()});
    else if (!written->success())
      WLOG_WARN(kSiteTarget, "console trail record refused", {"id", id}, {"error", refusal_text(*written)});
  }

  // The caller must hold mutex_. The result is a copy, which callers push after they have released
  // it.
  json doors_json_locked() const {
    std::vector<std::string> names;
    for (const auto& [name, door] : doors_) names.push_back(name);
    std::sort(names.begin(), names.end(), ctl::door_name_before);
    json list = json::array();
    for (const auto& name : names) {
      const auto& door = doors_.at(name);
      // The status is shown only while the door is up, because an answer that arrives after the
      // bridge went down still stores one.
      list.push_back(json{{"door", name},
                          {"up", door.bridge == "1"},
                          {"last_seen", door.last_seen ? json(*door.last_seen) : json(nullptr)},
                          {"status", door.status && door.bridge == "1" ? *door.status : json(nullptr)}});
    }
    return json{{"doors", std::move(list)}};
  }

  void push(const json& message) {
    Push to;
    {
      std::lock_guard lock(push_mutex_);
      // Copied out so that the callback runs without push_mutex_. It can be called from the
      // reader, the poller and the enrollment threads, possibly at the same time, and messages
      // before on_push() are dropped.
      to = push_;
    }
    if (to) to(message);
  }

  SiteSettings settings_;
  BusTiming timing_;
  Couch couch_;
  TrailReader trail_;
  std::string client_id_;
  std::string run_id_;
  std::atomic<std::uint64_t> sequence_{0};

  std::mutex link_mutex_;
  std::shared_ptr<ctl::Link> link_;

  std::mutex push_mutex_;
  Push push_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> closing_{false};
  std::map<std::string, DoorState> doors_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::set<std::string> ask_now_;
  std::set<std::string> enrolling_;
  std::vector<std::thread> workers_;

  std::thread reader_;
  std::thread poller_;
};

}  // namespace

Result<std::unique_ptr<Site>> open_bus_site(const SiteSettings& settings, const BusTiming& timing) {
  // Without the door field there is no place in a topic to read a door's name from, so such a
  // layout is refused before connecting.
  if (!settings.single_door && settings.layout.find(ctl::kDoorField) == std::string::npos)
    return std::unexpected(Failure{400, fmt::format("the site layout '{}' has no {{door}} level", settings.layout)});
  auto site = std::make_unique<BusSite>(settings, timing);
  // On failure the site is destroyed here with its threads never started, which is why the
  // destructor checks joinable().
  if (auto started = site->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Site>(std::move(site));
}

Result<std::unique_ptr<Site>> open_site(const SiteSettings& settings) { return open_bus_site(settings, BusTiming{}); }

}  // namespace whorlnode::console
