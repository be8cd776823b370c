#include "app/startup.hpp"

#include <csignal>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/systemd_notify.hpp"
#include "app/version.hpp"
#include "contract/contract.hpp"
#include "couchdb/database.hpp"
#include "dispatcher/core_task.hpp"
#include "driver/serial_port.hpp"
#include "driver/transport.hpp"
#include "resolver/couchdb_resolver.hpp"
#include "status/status_board.hpp"
#include "storage/couchdb_storage.hpp"
#include "storage/feed_checkpoint.hpp"
#include "support/encoding.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "template_store/couchdb_template_store.hpp"
#include "trail/couchdb_trail.hpp"
#include "watcher/watcher.hpp"
#include "mqtt/broker.hpp"

namespace whorlnode::app {
namespace {

using namespace asio::experimental::awaitable_operators;
using log::kShellTarget;

struct Stores {
  std::shared_ptr<template_store::SharedTemplateStore> template_store;
  std::shared_ptr<resolver::Resolver> resolver;
  std::string people_db;  // the users or credentials database the resolver reads
};

// Where the templates feed starts: this reader's checkpoint, or for a new
// reader the templates database's update sequence, read now, before the
// start-up planning reads anything, so that no change between that planning
// and the first poll is lost.
struct FeedStart {
  std::string since;
  bool resumed = false;  // from this reader's checkpoint
};
asio::awaitable<std::expected<FeedStart, std::string>> templates_feed_start(storage::FeedCheckpoint& checkpoint,
                                                                             const std::string& base_url,
                                                                             const std::string& templates_db) {
  auto kept = co_await checkpoint.read();
  if (!kept) co_return std::unexpected("feed checkpoint: " + kept.error().message());
  if (*kept) {
    WLOG_INFO(kShellTarget, "template watcher resumes from this reader's checkpoint", {"since", **kept});
    co_return FeedStart{**kept, true};
  }
  auto reading = watcher::current_update_seq(base_url, templates_db);
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected("templates database update_seq: " + current.error());
  WLOG_INFO(kShellTarget, "no feed checkpoint yet; template watcher starts at the templates database's position",
            {"since", *current});
  co_return FeedStart{*current, false};
}

// Writes a feed's position into its checkpoint; a failure is said with
// `failed_line` and the position is written again later.
std::function<asio::awaitable<bool>(std::string)> position_keeper(std::shared_ptr<storage::FeedCheckpoint> checkpoint,
                                                                  std::string_view failed_line) {
  return [checkpoint = std::move(checkpoint), failed_line](std::string since) -> asio::awaitable<bool> {
    auto writing = checkpoint->write(std::move(since));
    auto written = co_await std::move(writing);
    if (!written) WLOG_WARN(kShellTarget, failed_line, {"error", written.error().message()});
    co_return written.has_value();
  };
}

asio::awaitable<std::expected<std::shared_ptr<template_store::SharedTemplateStore>, std::string>> connect_templates(
    std::string base_url, std::string db) {
  auto store = co_await template_store::CouchDbTemplateStore::connect(std::move(base_url), std::move(db));
  if (!store) co_return std::unexpected(store.error().message());
  co_return std::shared_ptr<template_store::SharedTemplateStore>(*store);
}

// A misnamed users or credentials database makes every enabled check fail
// (the users are kept, never removed); say so once, by name, at start.
asio::awaitable<void> warn_if_missing(const std::string& base_url, const std::string& db, std::string_view what,
                                      std::string_view variable) {
  auto client = couchdb::HttpClient::create();
  if (!client) co_return;
  couchdb::Database database(std::move(*client), base_url, db);
  auto exists = co_await database.exists();
  if (exists && !*exists) {
    WLOG_WARN(kShellTarget, fmt::format("{} database does not exist; users cannot be checked until {} names it",
                                        what, variable),
              {"db", db});
  }
}

// The mode branch: builds the template store and the resolver of the mode.
asio::awaitable<std::expected<Stores, std::string>> build_mode(const Config& config, const ModeConfig& mode) {
  Stores stores;
  if (const auto* normal = std::get_if<NormalModeConfig>(&mode)) {
    auto store = co_await connect_templates(config.couchdb_url, config.templates_db);
    if (!store) co_return std::unexpected(store.error());
    stores.template_store = *store;
    auto resolver = resolver::NormalResolver::create(config.couchdb_url, normal->users_db);
    if (!resolver) co_return std::unexpected(resolver.error().text);
    co_await warn_if_missing(config.couchdb_url, normal->users_db, "users", env::kUsersDb.name);
    stores.resolver = *resolver;
    stores.people_db = normal->users_db;
    co_return stores;
  }

  const auto& vord = std::get<VordModeConfig>(mode);
  auto resolver = resolver::VordResolver::create(config.couchdb_url, vord.credentials_db);
  if (!resolver) co_return std::unexpected(resolver.error().text);
  co_await warn_if_missing(config.couchdb_url, vord.credentials_db, "credentials", env::kCredentialsDb.name);
  if (vord.container) {
    const VordContainer& container = *vord.container;
    auto contract_text = contract::load_cached(container.contract_cache, container.id);
    if (!contract_text) {
      auto fetched = co_await contract::fetch_contract(config.couchdb_url, container.containers_db, container.id);
      if (!fetched) co_return std::unexpected(fetched.error().message());
      contract::save_cache(container.contract_cache, container.id, *fetched);
      contract_text = *fetched;
    }
    WLOG_INFO(kShellTarget, "VORD mode: resolver + template store", {"credentials_db", vord.credentials_db},
              {"templates_db", config.templates_db}, {"contract", *contract_text});
    (*resolver)->set_contract(*contract_text);
  } else {
    WLOG_INFO(kShellTarget, "VORD mode (no container ID, syncing all contracts)",
              {"credentials_db", vord.credentials_db}, {"templates_db", config.templates_db});
  }
  stores.resolver = *resolver;
  stores.people_db = vord.credentials_db;
  auto store = co_await connect_templates(config.couchdb_url, config.templates_db);
  if (!store) co_return std::unexpected(store.error());
  stores.template_store = *store;
  co_return stores;
}

// The serial device and speed: both variables pinned, or detection (and negotiation).
asio::awaitable<std::expected<detect::SerialSelection, std::string>> settle_serial(const Config& config,
                                                                                 const StartupOptions& options) {
  if (config.serial_path && config.serial_baud) {
    WLOG_INFO(kShellTarget, "using env-pinned serial config, skipping detection", {"path", *config.serial_path},
              {"baud", *config.serial_baud});
    co_return detect::SerialSelection{*config.serial_path, *config.serial_baud};
  }
  notify_status("detecting the reader");
  auto settled = co_await detect::settle_selection(config.serial_path, config.serial_baud, options.candidate_dirs);
  if (!settled) co_return std::unexpected(settled.error().message());
  co_return *settled;
}

}  // namespace

asio::awaitable<ServiceResult> supervise(DispatcherCompletion dispatcher_done, BrokerCompletion broker_done,
                                         std::chrono::milliseconds fatal_flush_limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set interrupt(executor, SIGINT);
  auto signal_wait = interrupt.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(signal_wait) || dispatcher_done.wait() || broker_done.wait());

  if (first.index() == 0) {
    notify_stopping();
    WLOG_INFO(kShellTarget, "ctrl-c received, shutting down");
    co_return ServiceResult{};
  }

  // The broker ends cleanly only once the dispatcher's event stream has
  // closed, that is once the dispatcher has ended: its outcome decides.
  if (first.index() == 2) {
    const auto& done = std::get<2>(first);
    if (!done) co_return std::unexpected(done.error());
    if (!*done) co_return std::unexpected(done->error().message());
    if (!dispatcher_done.done()) {
      asio::steady_timer limit(executor, fatal_flush_limit);
      co_await (dispatcher_done.wait() || limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
    const bool dispatcher_fatal =
        dispatcher_done.done() && dispatcher_done.result()->has_value() &&
        **dispatcher_done.result() == dispatcher::DispatcherOutcome::Fatal;
    if (!dispatcher_fatal) {
      WLOG_INFO(kShellTarget, "broker shut down cleanly");
      co_return ServiceResult{};
    }
    co_return std::unexpected(std::string("dispatcher declared fatal; triggering restart"));
  }

  const auto& done = std::get<1>(first);
  if (!done) co_return std::unexpected(done.error());
  if (*done == dispatcher::DispatcherOutcome::Clean) {
    WLOG_INFO(kShellTarget, "dispatcher clean exit");
    co_return ServiceResult{};
  }
  // Give the broker side a bounded chance to hand the Fatal event to the
  // broker: it ends once the event stream has closed and its last
  // publication has left.
  asio::steady_timer flush_limit(executor, fatal_flush_limit);
  co_await (broker_done.wait() || flush_limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  co_return std::unexpected(std::string("dispatcher declared fatal; triggering restart"));
}

asio::awaitable<ServiceResult> run_service(Config config, StartupOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // What the status command reports, filled in as start-up settles each part.
  auto board = std::make_shared<status::StatusBoard>();
  board->version = std::string(version());

  // The first line of the log says what this instance talks to.
  WLOG_INFO(kShellTarget, "starting corva-whorlnode", {"mqtt", config.mqtt_host + ":" + std::to_string(config.mqtt_port)},
            {"couchdb_db", config.couchdb_db}, {"mode", config.mode_text});
  // Of the access settings the log says only which are set, never a value.
  const auto& mqtt_access = config.mqtt_access;
  const auto& couchdb_access = config.couchdb_access;
  if (mqtt_access.username || mqtt_access.tls || couchdb_access.ca_file || couchdb_access.password) {
    auto set = [](bool is_set) { return is_set ? "set" : "unset"; };
    WLOG_INFO(kShellTarget, "access settings", {"mqtt_tls", mqtt_access.tls},
              {"mqtt_username", set(mqtt_access.username.has_value())},
              {"mqtt_password", set(mqtt_access.password.has_value())},
              {"mqtt_ca_file", set(mqtt_access.ca_file.has_value())},
              {"mqtt_client_certificate", set(mqtt_access.cert_file.has_value())},
              {"couchdb_ca_file", set(couchdb_access.ca_file.has_value())},
              {"couchdb_password", set(couchdb_access.password.has_value())});
  }
  couchdb::set_connection_defaults(
      couchdb::ConnectionDefaults{config.couchdb_access.ca_file, config.couchdb_access.password});
  // From here on a start-up that hangs is caught by systemd's watchdog as well.
  start_watchdog(executor);

  notify_status(fmt::format("connecting to CouchDB (enrollment database {})", config.couchdb_db));

  // Enrollment storage: ensure the database and load it.
  auto storage = co_await storage::CouchDbStorage::connect(config.couchdb_url, config.couchdb_db);
  if (!storage) co_return std::unexpected(storage.error().message());
  auto enrolled = co_await (*storage)->count();
  if (!enrolled) co_return std::unexpected(enrolled.error().message());
  WLOG_INFO(kShellTarget, "CouchDB storage connected", {"enrolled", *enrolled});
  board->recorded_slots = [storage = *storage] { return storage->cached_count(); };
  board->enrollment_db = config.couchdb_db;

  // The mode: its resolver and the template store. A mode that does not
  // parse is reported only now, with the storage connected.
  if (!config.mode) co_return std::unexpected(config.mode.error().message());
  const std::string_view mode = mode_name(mode_of(*config.mode));
  notify_status(fmt::format("connecting the template store and the {} mode resolver", mode));
  auto stores = co_await build_mode(config, *config.mode);
  if (!stores) co_return std::unexpected(stores.error());
  board->mode = std::string(mode);

  // The serial device and speed.
  auto selection = co_await settle_serial(config, options);
  if (!selection) co_return std::unexpected(selection.error());
  WLOG_INFO(kShellTarget, "serial device", {"path", selection->path}, {"baud", selection->baud});
  if (!support::is_valid_utf8(selection->path)) co_return std::unexpected(std::string("serial path is not valid UTF-8"));
  board->reader_path = selection->path;
  board->reader_baud = selection->baud;

  // The port, held from here on by the dispatcher.
  notify_status(fmt::format("opening {} at {} baud", selection->path, selection->baud));
  auto port = driver::SerialPort::open(selection->path, selection->baud);
  if (!port) co_return std::unexpected(port.error());
  driver::SerialTransport transport(executor, std::move(*port));

  // The dispatcher's settings that are read only now.
  WLOG_INFO(kShellTarget, "silent read-retry budget", {"read_retries", config.read_retries});
  if (!config.reconcile_on_startup)
    WLOG_WARN(kShellTarget, fmt::format("startup reconcile disabled via {}", env::kReconcileOnStartup.name));

  // The access trail, when a database is named: its writer runs on its own
  // and never holds up the reader, even with CouchDB away.
  std::shared_ptr<trail::CouchDbTrail> access_trail;
  if (config.trail) {
    const auto& t = *config.trail;
    auto opened = trail::CouchDbTrail::open(
        trail::TrailSettings{config.couchdb_url, t.db, t.reader_name, t.spool_path, t.spool_max, {}});
    if (!opened) co_return std::unexpected(opened.error());
    access_trail = *opened;
    access_trail->start();
    board->trail = [access_trail] {
      const auto s = access_trail->stats();
      return status::TrailState{s.waiting, s.spooled_bytes, s.dropped, s.last_write, s.spool_error, s.error};
    };
    WLOG_INFO(kShellTarget, "access trail on", {"db", t.db}, {"reader", t.reader_name}, {"spool", t.spool_path});
  }

  // The feeds' starting positions, read before the dispatcher's start-up
  // planning reads anything.
  auto checkpoint_client = couchdb::HttpClient::create();
  if (!checkpoint_client) co_return std::unexpected(checkpoint_client.error().text);
  auto checkpoint = std::make_shared<storage::FeedCheckpoint>(
      couchdb::Database(std::move(*checkpoint_client), config.couchdb_url, config.couchdb_db),
      "whorlnode-templates-feed-" + config.templates_db);
  auto templates_since = co_await templates_feed_start(*checkpoint, config.couchdb_url, config.templates_db);
  if (!templates_since) co_return std::unexpected(templates_since.error());
  watcher::WatcherFeeds feeds;
  feeds.templates_since = templates_since->since;
  feeds.save_templates_since =
      position_keeper(checkpoint, "could not keep the template feed's position; kept at the next change");
  if (!stores->people_db.empty()) {
    // The users feed resumes from this reader's own checkpoint too: a user
    // disabled or re-enabled while the reader was off reaches it from the
    // feed even when the start-up reconcile cannot run.
    auto people_client = couchdb::HttpClient::create();
    if (!people_client) co_return std::unexpected(people_client.error().text);
    auto people_checkpoint = std::make_shared<storage::FeedCheckpoint>(
        couchdb::Database(std::move(*people_client), config.couchdb_url, config.couchdb_db),
        "whorlnode-users-feed-" + stores->people_db);
    auto kept = co_await people_checkpoint->read();
    if (kept && *kept) {
      WLOG_INFO(kShellTarget, "users feed resumes from this reader's checkpoint", {"since", **kept});
      feeds.users_since = **kept;
    } else {
      if (!kept)
        WLOG_WARN(kShellTarget, "could not read the users feed's checkpoint; following it from now",
                  {"error", kept.error().message()});
      auto reading = watcher::current_update_seq(config.couchdb_url, stores->people_db);
      auto people_since = co_await std::move(reading);
      // A database that cannot be read now is followed from its first
      // position once it can.
      if (people_since) feeds.users_since = *people_since;
    }
    feeds.save_users_since =
        position_keeper(people_checkpoint, "could not keep the users feed's position; kept at the next change");
    feeds.users_db = stores->people_db;
  }
  feeds.full_sync_interval = config.full_sync_interval;

  // The dispatcher.
  notify_status("starting the dispatcher and the template watcher");
  dispatcher::DispatcherConfig dispatcher_config;
  dispatcher_config.storage = *storage;
  dispatcher_config.resolver = stores->resolver;
  dispatcher_config.template_store = stores->template_store;
  dispatcher_config.trail = access_trail;
  dispatcher_config.reconcile_on_startup = config.reconcile_on_startup;
  // Without a checkpoint the feed shows nothing older than now: a template
  // changed while this reader never kept a position is found by comparing.
  dispatcher_config.check_uncached_on_startup = !templates_since->resumed;
  dispatcher_config.silent_retry_budget = config.read_retries;
  dispatcher_config.status = board;
  auto dispatcher = dispatcher::spawn_dispatcher(executor, std::move(transport), std::move(dispatcher_config));

  // The template watcher runs on its own; nobody waits for it.
  auto watcher_task = watcher::spawn_template_watcher(executor, config.couchdb_url, config.templates_db,
                                                        dispatcher.handle, watcher::WatcherTiming{}, board,
                                                        std::move(feeds));
  (void)watcher_task;

  // The broker.
  mqtt::BrokerConfig broker_config;
  broker_config.host = config.mqtt_host;
  broker_config.port = config.mqtt_port;
  broker_config.client_id = config.mqtt_client_id;
  broker_config.keep_alive = std::chrono::seconds(10);
  broker_config.security = mqtt::MqttSecurity{mqtt_access.username, mqtt_access.password, mqtt_access.tls,
                                              mqtt_access.ca_file,  mqtt_access.cert_file, mqtt_access.key_file};
  const std::string mqtt_address = config.mqtt_host + ":" + std::to_string(config.mqtt_port);
  // Ready once requests can arrive: the broker has acknowledged every subscription.
  broker_config.on_subscribed = [summary = fmt::format("serving the reader at {} ({} baud) on MQTT {}, {} mode",
                                                       selection->path, selection->baud, mqtt_address, mode)] {
    notify_ready(summary);
  };
  notify_status(fmt::format("connecting to the MQTT broker at {}", mqtt_address));
  broker_config.status = board;
  auto broker_task = mqtt::run(std::move(broker_config), dispatcher.handle);
  auto broker = support::spawn_task(executor, std::move(broker_task));

  // Supervision until the first end; the handle kept here must not keep the dispatcher alive.
  auto completion = dispatcher.completion;
  { auto dropped = std::move(dispatcher.handle); }
  co_return co_await supervise(std::move(completion), std::move(broker));
}

int report_outcome(const ServiceResult& result) {
  if (result) {
    WLOG_INFO(kShellTarget, "shutdown clean");
    return 0;
  }
  WLOG_ERROR(kShellTarget, "fatal error", {"error", result.error()});
  return 1;
}

}  // namespace whorlnode::app
