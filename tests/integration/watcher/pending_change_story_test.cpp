// A reader restarts and its start-up reconcile is still loading templates when
// a user is enrolled on another reader. That change is not lost: once the
// uploads end, the watcher's pending sync brings the new template over
// without any further change and without a restart.

#include <chrono>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatcher/core_task.hpp"
#include "reader-sim/simulator.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/couch_docs.hpp"
#include "support/log.hpp"
#include "support/pouchdb_server.hpp"
#include "support/sim_fixture.hpp"
#include "support/test_helpers.hpp"
#include "template_store/couchdb_template_store.hpp"
#include "watcher/watcher.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using reader_sim::Simulator;

constexpr int kUsers = 40;

std::string user_name(int i) { return "user" + std::to_string(i); }

std::optional<SlotPosition> slot_of(const Simulator& sim, const std::string& finger) {
  const auto wanted = Simulator::template_for(finger);
  for (SlotPosition s = 0; s < kUsers + 8; ++s)
    if (sim.slot(s) == wanted) return s;
  return std::nullopt;
}

TEST(PendingChangeStory, ATemplateWrittenDuringStartupUploadsReachesTheReaderAfterThem) {
  auto& couch = PouchDbServer::shared();
  const std::string enrollments = couch.fresh_db("enr");
  const std::string templates = couch.fresh_db("tpl");
  const std::string users = couch.fresh_db("usr");
  couch.create_db(enrollments);
  couch.create_db(templates);
  couch.create_db(users);
  std::vector<json> enrollment_docs, template_docs, user_docs;
  for (int i = 0; i < kUsers; ++i) {
    enrollment_docs.push_back(enrollment_doc(user_name(i), i));
    template_docs.push_back(template_doc(user_name(i)));
    user_docs.push_back(user_doc(user_name(i), {.enabled = true}));
  }
  user_docs.push_back(user_doc("zed", {.enabled = true}));
  couch.put_docs(enrollments, enrollment_docs);
  couch.put_docs(templates, template_docs);
  couch.put_docs(users, user_docs);

  // An empty replacement reader on a real line speed: every upload takes its time.
  Simulator sim(reader_sim::SimulatorOptions{.baud = 115200});
  sim.set_emulate_line_time(true);
  log::Capture logs;

  asio::io_context io;
  auto storage = run_on(io, storage::CouchDbStorage::connect(couch.url(), enrollments));
  ASSERT_TRUE(storage) << storage.error().message();
  auto store = run_on(io, template_store::CouchDbTemplateStore::connect(couch.url(), templates));
  ASSERT_TRUE(store) << store.error().message();
  auto resolver = resolver::NormalResolver::create(couch.url(), users);
  ASSERT_TRUE(resolver);
  auto port = driver::SerialPort::open(sim.device_path(), sim.baud());
  ASSERT_TRUE(port) << port.error();

  dispatcher::DispatcherConfig config;
  config.storage = *storage;
  config.template_store = *store;
  config.resolver = *resolver;
  config.reconcile_on_startup = true;
  auto spawned = dispatcher::spawn_dispatcher(io.get_executor(),
                                              driver::SerialTransport(io.get_executor(), std::move(*port)), config);
  watcher::WatcherTiming timing;
  timing.debounce = 100ms;
  auto watcher_task = watcher::spawn_template_watcher(io.get_executor(), couch.url(), templates, spawned.handle, timing);
  auto work = asio::make_work_guard(io);
  io.restart();
  std::thread loop([&] { io.run(); });

  // The start-up uploads are under way...
  ASSERT_TRUE(poll_until([&] { return sim.enrolled_count() >= 3; }, 30s));
  ASSERT_LT(sim.enrolled_count(), static_cast<std::size_t>(kUsers));
  // ...when another reader enrolls zed and shares the template.
  couch.put_doc(templates, template_doc("zed"));

  const bool arrived = poll_until([&] { return slot_of(sim, "zed").has_value(); }, 30s);
  work.reset();
  io.stop();
  loop.join();
  // The watcher's long poll runs on the HTTP pool: cancel it and let its
  // aborted transfer come home before the loop goes away.
  watcher_task.cancel();
  { auto dropped = std::move(spawned.handle); }
  io.restart();
  io.run_for(3s);

  ASSERT_TRUE(arrived) << "zed's template never reached the reader";
  EXPECT_TRUE(logs.contains("template watcher: a sync is running; change kept for after it"));
  EXPECT_FALSE(logs.contains("template watcher: sync failed"));
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(sim.slot(static_cast<SlotPosition>(i)), Simulator::template_for(user_name(i)));
  auto zed = couch.get_doc(enrollments, "zed");
  ASSERT_TRUE(zed);
  EXPECT_EQ(zed->value("n", -1), static_cast<int>(*slot_of(sim, "zed")));
}

}  // namespace
}  // namespace whorlnode::testing
