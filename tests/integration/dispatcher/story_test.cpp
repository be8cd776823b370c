// Two readers, one CouchDB: users enrolled on reader A are recognised on a
// fresh reader B after B's dispatcher reconciles at start.

#include <asio/io_context.hpp>

#include "dispatcher/core_task.hpp"
#include "flow_fixture.hpp"
#include "storage/couchdb_storage.hpp"
#include "support/pouchdb_server.hpp"
#include "template_store/couchdb_template_store.hpp"

namespace whorlnode::testing {
namespace {

namespace req = dispatcher::req;

// Both dispatchers get the same names, and these databases are the one thing that reader A and
// reader B share.
struct Databases {
  std::string url;
  std::string enrollments;
  std::string templates;
};

// Takes the names by value, since a coroutine keeps its own copy of them across each co_await,
// while a reference could dangle. Failures are thrown, because the ASSERT macros contain a plain
// return, which a coroutine does not allow.
asio::awaitable<dispatcher::DispatcherConfig> couch_config(Databases dbs, bool reconcile_at_start) {
  auto storage = co_await storage::CouchDbStorage::connect(dbs.url, dbs.enrollments);
  if (!storage) throw std::runtime_error("storage: " + storage.error().message());
  auto templates = co_await template_store::CouchDbTemplateStore::connect(dbs.url, dbs.templates);
  if (!templates) throw std::runtime_error("templates: " + templates.error().message());
  dispatcher::DispatcherConfig config;
  config.storage = *storage;
  config.template_store = *templates;
  config.reconcile_on_startup = reconcile_at_start;
  config.silent_retry_budget = 0;
  config.timing = fast_dispatcher_timing();
  co_return config;
}

// Opens the device of the given simulator anew. The transport takes over the port, so each
// dispatcher has its own.
driver::SerialTransport transport_for(asio::io_context& io, const reader_sim::Simulator& sim) {
  auto port = driver::SerialPort::open(sim.device_path(), sim.baud());
  if (!port) throw std::runtime_error(port.error());
  return driver::SerialTransport(io.get_executor(), std::move(*port));
}

// Enrolls each user with the finger of the same name, then closes the dispatcher.
asio::awaitable<std::vector<std::string>> enroll_on_a(asio::io_context* io, reader_sim::Simulator* sim, Databases dbs,
                                                      std::vector<UserId> users) {
  // No reconcile at start: A begins empty, and its enrollments are to be the first content of the
  // databases.
  auto config = co_await couch_config(dbs, false);
  auto spawned = dispatcher::spawn_dispatcher(io->get_executor(), transport_for(*io, *sim), std::move(config));
  // Held in an optional so that it can be dropped before the coroutine ends.
  std::optional<dispatcher::DispatcherHandle> handle(std::move(spawned.handle));
  std::vector<std::string> answers;
  for (const auto& user : users) {
    // Set up before the request, since an enrollment can finish only if the finger reacts while
    // the request is still running.
    follow_display(*sim, user);
    dispatcher::Request request = req::EnrollUser{user};
    answers.push_back(outcome(co_await handle->request(std::move(request))));
  }
  sim->on_command({});
  // Dropping the handle is what closes the dispatcher. Waiting for completion while still holding
  // it would wait for an end that has not been asked for.
  handle.reset();
  co_await spawned.completion.wait();
  co_return answers;
}

// Starts a dispatcher that reconciles at start, waits for its uploads, then
// identifies each finger.
asio::awaitable<std::vector<std::string>> identify_on_b(asio::io_context* io, reader_sim::Simulator* sim, Databases dbs,
                                                        std::vector<UserId> users) {
  auto config = co_await couch_config(dbs, true);
  auto spawned = dispatcher::spawn_dispatcher(io->get_executor(), transport_for(*io, *sim), std::move(config));
  std::optional<dispatcher::DispatcherHandle> handle(std::move(spawned.handle));
  // Follows the spawn with no co_await in between. A subscriber gets nothing that was sent
  // earlier, so a late one could miss the last progress event and wait for good.
  auto events = handle->subscribe();
  for (;;) {
    auto item = co_await events.receive();
    auto* event = std::get_if<DispatcherEvent>(&item);
    // The other results mean that events were lost or that no more will come; going on could wait
    // without end, so the test fails here.
    if (!event) throw std::runtime_error("event channel lagged or closed");
    auto* progress = std::get_if<dispatcher::event::SyncProgress>(event);
    // For two uploads this is the event with done 2 of 2. A sync with nothing to upload sends no
    // progress, so this loop relies on the reconcile finding work.
    if (progress && progress->done == progress->total) break;
  }
  std::vector<std::string> answers;
  for (const auto& user : users) {
    // The finger lies on the sensor before the request is sent and is lifted after the answer, so
    // that the next user starts with a free sensor.
    sim->press(user);
    dispatcher::Request request = req::IdentifyOnce{std::nullopt};
    answers.push_back(outcome(co_await handle->request(std::move(request))));
    sim->lift();
  }
  handle.reset();
  co_await spawned.completion.wait();
  co_return answers;
}

TEST(TwoReadersStory, UsersEnrolledOnOneReaderAreIdentifiedOnAFreshOne) {
  auto& server = PouchDbServer::shared();
  // Databases made for this test, so records of other tests on the shared server cannot take slots
  // 0 and 1.
  const Databases dbs{server.url(), server.fresh_db("enrollments"), server.fresh_db("templates")};
  const std::vector<UserId> users{"alice", "bob"};

  reader_sim::Simulator reader_a;
  {
    // The inner scope ends A's io_context and what still hangs on it before reader B comes into
    // play.
    asio::io_context io;
    auto enrolled = run_on(io, enroll_on_a(&io, &reader_a, dbs, users));
    ASSERT_EQ(enrolled, (std::vector<std::string>{"ok: EnrolledAt(0)", "ok: EnrolledAt(1)"}));
  }
  for (const auto& user : users) {
    // The template's document id is the user id itself.
    auto doc = server.get_doc(dbs.templates, user);
    ASSERT_TRUE(doc) << user;
    EXPECT_EQ(doc->value("format", ""), "raw");
  }

  reader_sim::Simulator reader_b;
  log::Capture logs;
  asio::io_context io;
  auto identified = run_on(io, identify_on_b(&io, &reader_b, dbs, users));

  EXPECT_EQ(identified, (std::vector<std::string>{R"(ok: Identified { user_id: "alice", position: 0 })",
                                                  R"(ok: Identified { user_id: "bob", position: 1 })"}));
  // B holds the same bytes in the same slots as A: the slots come from the shared enrollments and
  // the bytes from the shared templates.
  EXPECT_EQ(reader_b.slot(0), reader_sim::Simulator::template_for("alice"));
  EXPECT_EQ(reader_b.slot(1), reader_sim::Simulator::template_for("bob"));
  auto audit = logs.find("reconcile: chip audit complete");
  ASSERT_EQ(audit.size(), 1u);
  // B is blank while storage maps two users, so both count as restored, and no other template was
  // queued.
  EXPECT_EQ(audit[0].field("restored"), "2");
  EXPECT_EQ(audit[0].field("queued"), "2");
}

}  // namespace
}  // namespace whorlnode::testing
