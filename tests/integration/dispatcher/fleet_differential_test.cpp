// The change-driven sync reaches what a full sync reaches. Two readers start
// alike and share the users and templates databases (PouchDB Server); random
// changes are applied to those databases; one reader syncs the changed user
// after each change, the other runs one full sync at the end. Both readers
// then hold the same users with the same templates, and their records say so.
// Slot numbers may differ: the two paths meet new users in different orders.

#include <random>

#include <gtest/gtest.h>

#include "couch_world.hpp"
#include "support/log.hpp"
#include "support/pouchdb_templates.hpp"

namespace whorlnode::testing::world {
namespace {

constexpr int kSequences = 12;
constexpr int kChangesPerSequence = 8;
constexpr int kUsers = 8;
constexpr int kInitiallyEnrolled = 4;

std::string user_name(int i) { return fmt::format("u{}", i); }

// One reader: its enrollment database, its simulator and a dispatcher on
// the real CouchDB stores.
class Reader {
 public:
  Reader(PouchDbServer& couch, const std::string& users_db, const std::string& templates_db)
      : couch_(couch), enrollments_(couch.fresh_db("enr")), sim_(reader_sim::SimulatorOptions{.baud = 115200}) {
    couch_.create_db(enrollments_);
    std::vector<json> docs;
    for (int i = 0; i < kInitiallyEnrolled; ++i) {
      json doc = enrollment_doc(user_name(i), i);
      // Half the records come from an older version and cache no template.
      if (i % 2 == 0) doc["template_b64"] = support::base64_encode(template_of(user_name(i)));
      docs.push_back(doc);
      sim_.set_slot(static_cast<SlotPosition>(i), template_of(user_name(i)));
    }
    couch_.put_docs(enrollments_, docs);

    auto storage = run_on(io_, storage::CouchDbStorage::connect(couch_.url(), enrollments_));
    if (!storage) throw std::runtime_error(storage.error().message());
    auto store = run_on(io_, template_store::CouchDbTemplateStore::connect(couch_.url(), templates_db));
    if (!store) throw std::runtime_error(store.error().message());
    dispatcher::DispatcherConfig config;
    config.storage = *storage;
    config.template_store = *store;
    config.resolver = *resolver::NormalResolver::create(couch_.url(), users_db);
    config.reconcile_on_startup = false;
    config.timing = fast_dispatcher_timing();
    config.status = status_;
    auto port = driver::SerialPort::open(sim_.device_path(), sim_.baud());
    if (!port) throw std::runtime_error(port.error());
    // Nothing here fails on purpose: a reply that is only late (the
    // sanitized suite, several tests at once) is not a lost one.
    driver::SerialTransport transport(io_.get_executor(), std::move(*port), driver::TransportTiming{2s});
    auto spawned = dispatcher::spawn_dispatcher(io_.get_executor(), std::move(transport), std::move(config));
    handle_.emplace(std::move(spawned.handle));
    done_.emplace(std::move(spawned.completion));
  }
  ~Reader() {
    handle_.reset();
    io_.stop();
  }

  // Asks for the sync and lets it finish, slot checks included (the reader
  // is idle once it has stopped reading slots for a while).
  std::string sync(std::optional<std::vector<UserId>> users) {
    std::optional<Answer> answer;
    auto call = [this, &answer](Request r) -> asio::awaitable<void> { answer = co_await handle_->request(std::move(r)); };
    asio::co_spawn(io_, call(req::SyncFromStorage{std::move(users)}), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t quiet = 0, reads = sim_.count(DeviceCommand::GetTemplate);
    while (quiet < 4 && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(25ms);
      const std::size_t now = sim_.count(DeviceCommand::GetTemplate);
      quiet = (answer && now == reads) ? quiet + 1 : 0;
      reads = now;
    }
    if (!answer) return "no answer";
    if (!*answer) return answer->error().message();
    return {};
  }

  // user -> the template in the user's slot, and the cached template when
  // the record's cache is stale (a cache that differs from the slot would
  // mislead every later sync); plus slots the reader holds that no record
  // names. Whether a record caches at all is not compared: a full sync reads
  // and caches every uncached slot, a change-driven one only those of the
  // users that changed.
  std::map<std::string, std::pair<std::string, std::string>> state() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::set<SlotPosition> named;
    for (const auto& doc : couch_.all_docs(enrollments_)) {
      if (!doc.contains("n")) continue;
      const auto slot = static_cast<SlotPosition>(doc["n"].get<int>());
      named.insert(slot);
      const auto held = sim_.slot(slot);
      std::string stale;
      if (doc.contains("template_b64")) {
        const auto cached = support::base64_decode(doc["template_b64"].get<std::string>());
        if (!cached || !held || *cached != *held) stale = "stale " + (cached ? finger_of(*cached) : "<unreadable>");
      }
      out[doc["_id"].get<std::string>()] = {held ? finger_of(*held) : "<empty>", stale};
    }
    for (SlotPosition s = 0; s < 16; ++s)
      if (sim_.slot(s) && !named.contains(s)) out[fmt::format("<orphan slot {}>", s)] = {finger_of(*sim_.slot(s)), ""};
    return out;
  }

  // Every finger the sequences use, by name.
  static std::string finger_of(const Bytes& bytes) {
    for (int i = 0; i < kUsers; ++i)
      for (int k = 0; k < 2 * kChangesPerSequence; ++k) {
        const std::string finger = k == 0 ? user_name(i) : fmt::format("{}#{}", user_name(i), k);
        if (bytes == template_of(finger)) return finger;
      }
    return "<unknown>";
  }

 private:
  PouchDbServer& couch_;
  std::string enrollments_;
  Simulator sim_;
  std::shared_ptr<status::StatusBoard> status_ = std::make_shared<status::StatusBoard>();
  asio::io_context io_;
  std::optional<dispatcher::DispatcherHandle> handle_;
  std::optional<support::TaskCompletion<dispatcher::DispatcherOutcome>> done_;
};

std::string describe(const std::map<std::string, std::pair<std::string, std::string>>& state) {
  std::string out;
  for (const auto& [user, held] : state) out += fmt::format("{}=[slot {}{}{}] ", user, held.first, held.second.empty() ? "" : ", record ", held.second);
  return out;
}

// The shared databases and the random changes applied to them.
class Fleet {
 public:
  explicit Fleet(PouchDbServer& couch) : couch_(couch), users_(couch.fresh_db("usr")), templates_(couch.fresh_db("tpl")) {
    couch_.create_db(users_);
    couch_.create_db(templates_);
    std::vector<json> users, templates;
    for (int i = 0; i < kUsers; ++i) users.push_back(user_doc(user_name(i), {.name = user_name(i), .enabled = true}));
    for (int i = 0; i < kInitiallyEnrolled; ++i) templates.push_back(template_doc(user_name(i)));
    couch_.put_docs(users_, users);
    couch_.put_docs(templates_, templates);
  }
  const std::string& users() const { return users_; }
  const std::string& templates() const { return templates_; }

  // One random change; returns the user it concerns and what it was.
  std::pair<UserId, std::string> change(std::mt19937& random, int step) {
    const UserId user = user_name(static_cast<int>(random() % kUsers));
    const std::string finger = fmt::format("{}#{}", user, step + 1);
    switch (random() % 7) {
      case 0:
        put(templates_, template_doc(user, template_of(finger)));
        return {user, "template new or updated to " + finger};
      case 1:
        put(templates_, json{{"_id", user},
                             {"template", b64(pickle_of(data_packet(template_of(finger)), PickleOpcode::BinBytes))}});
        return {user, "template in the legacy form " + finger};
      case 2:
        if (!set_field(templates_, user, "enabled", false)) return {user, "template disable (none)"};
        return {user, "template disabled"};
      case 3:
        if (!set_field(templates_, user, "enabled", true)) return {user, "template enable (none)"};
        return {user, "template re-enabled"};
      case 4: {
        auto held = couch_.get_doc(templates_, user);
        if (held) couch_.raw("DELETE", fmt::format("/{}/{}?rev={}", templates_, user, (*held)["_rev"].get<std::string>()));
        return {user, "template deleted"};
      }
      case 5: set_field(users_, user, "enabled", false); return {user, "user disabled"};
      default: set_field(users_, user, "enabled", true); return {user, "user re-enabled"};
    }
  }

 private:
  void put(const std::string& db, json doc) {
    if (auto held = couch_.get_doc(db, doc["_id"].get<std::string>())) doc["_rev"] = (*held)["_rev"];
    couch_.put_doc(db, doc);
  }
  bool set_field(const std::string& db, const std::string& id, const std::string& field, bool value) {
    auto held = couch_.get_doc(db, id);
    if (!held) return false;
    (*held)[field] = value;
    couch_.put_doc(db, *held);
    return true;
  }

  PouchDbServer& couch_;
  std::string users_;
  std::string templates_;
};

TEST(FleetDifferential, TheChangeDrivenSyncReachesWhatAFullSyncReaches) {
  log::Capture logs;
  PouchDbServer& couch = PouchDbServer::shared();
  std::mt19937 random(20261215);
  for (int sequence = 0; sequence < kSequences; ++sequence) {
    Fleet fleet(couch);
    Reader targeted(couch, fleet.users(), fleet.templates());
    Reader full(couch, fleet.users(), fleet.templates());
    std::string story;
    for (int step = 0; step < kChangesPerSequence; ++step) {
      const auto [user, what] = fleet.change(random, step);
      story += fmt::format("{}: {}; ", user, what);
      const std::string failed = targeted.sync(std::vector<UserId>{user});
      ASSERT_EQ(failed, "") << "sequence " << sequence << ": " << story;
    }
    ASSERT_EQ(full.sync(std::nullopt), "") << "sequence " << sequence << ": " << story;
    EXPECT_EQ(describe(targeted.state()), describe(full.state())) << "sequence " << sequence << ": " << story;
    // And the full path itself follows the store: every enabled user with an
    // enabled template is on the reader, nobody else (a store without any
    // document prunes nobody).
    if (couch.all_docs(fleet.templates()).empty()) continue;
    const auto reached = full.state();
    for (int i = 0; i < kUsers; ++i) {
      const std::string user = user_name(i);
      const auto user_doc_held = couch.get_doc(fleet.users(), user);
      const auto template_held = couch.get_doc(fleet.templates(), user);
      const bool expected = user_doc_held && user_doc_held->value("enabled", true) && template_held &&
                            template_held->value("enabled", true);
      EXPECT_EQ(reached.contains(user), expected) << user << " sequence " << sequence << ": " << story << "\n"
                                                  << describe(reached);
    }
  }
}

}  // namespace
}  // namespace whorlnode::testing::world
