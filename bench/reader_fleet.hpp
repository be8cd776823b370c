#pragma once
// Shared parts of the start-up reconcile benchmarks: full readers (3,000
// enrollments, 3,000 templates on the chip, emulated 115200-baud line), each
// with its own enrollment database and a counting relay in front of PouchDB
// Server, sharing one users and one templates database.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "driver/serial_port.hpp"
#include "driver/transport.hpp"
#include "reader-sim/simulator.hpp"
#include "support/couch_fault_proxy.hpp"
#include "support/counting_relay.hpp"
#include "support/service_world.hpp"

namespace whorlnode::bench {

using WallClock = std::chrono::system_clock;
using testing::CountingRelay;
using testing::kStartupAuditLine;
using testing::MosquittoBroker;
using testing::PouchDbServer;
using testing::ServiceProcess;

inline constexpr int kUsers = 3000;
inline constexpr std::uint32_t kBaud = 115200;

inline std::string user_name(int i) { return "user-" + std::to_string(i); }

// The users and templates databases every reader of the fleet shares.
struct SharedDbs {
  std::string users;
  std::string templates;
};

inline SharedDbs seed_shared(PouchDbServer& couch, int users_count = kUsers) {
  SharedDbs dbs{couch.fresh_db("usr"), couch.fresh_db("tpl")};
  couch.create_db(dbs.users);
  couch.create_db(dbs.templates);
  std::vector<nlohmann::json> users, templates;
  for (int i = 0; i < users_count; ++i) {
    const std::string user = user_name(i);
    users.push_back(testing::user_doc(user, {.name = "User " + std::to_string(i)}));
    templates.push_back(testing::template_doc(user));
  }
  couch.put_docs(dbs.users, users);
  couch.put_docs(dbs.templates, templates);
  return dbs;
}

// A full reader already in agreement with CouchDB, so the start-up reconcile
// changes nothing and its audit walks all 3,000 slots.
inline void fill_reader(reader_sim::Simulator& sim, int users_count = kUsers) {
  for (int i = 0; i < users_count; ++i)
    sim.set_slot(static_cast<SlotPosition>(i), reader_sim::Simulator::template_for(user_name(i)));
  sim.set_baud(kBaud);
  sim.set_emulate_line_time(true);
}

inline std::string seed_enrollments(PouchDbServer& couch, int users_count = kUsers) {
  std::string db = couch.fresh_db("enr");
  couch.create_db(db);
  std::vector<nlohmann::json> enrollments;
  for (int i = 0; i < users_count; ++i)
    enrollments.push_back(testing::enrollment_doc(user_name(i), i));
  couch.put_docs(db, enrollments);
  return db;
}

inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// How an instance's reader and CouchDB start out.
struct InstanceOptions {
  int users = kUsers;             // enrollments already recorded and on the reader
  bool fault_proxy = false;       // CouchDB behind a fault proxy (behind the counting relay)
};

// One service instance with its own reader, enrollment database and relay.
class Instance {
 public:
  explicit Instance(PouchDbServer& couch, int users_count = kUsers)
      : Instance(couch, InstanceOptions{.users = users_count}) {}
  Instance(PouchDbServer& couch, InstanceOptions options)
      : enroll_db_(seed_enrollments(couch, options.users)),
        proxy_(options.fault_proxy ? std::make_unique<testing::CouchFaultProxy>(couch.url()) : nullptr),
        relay_(proxy_ ? port_of(proxy_->url()) : couch.port()) {
    fill_reader(sim_, options.users);
  }
  // Present with `fault_proxy`.
  testing::CouchFaultProxy* proxy() { return proxy_.get(); }
  // Extra settings for the next start.
  std::vector<std::pair<std::string, std::string>> extra_env;

  // `name` tells instances apart on the broker (each needs its own client id).
  void start(const MosquittoBroker& broker, const SharedDbs& dbs, const std::string& name = "corva-whorlnode") {
    stop();
    started_ = WallClock::now();
    auto vars = testing::service_env({.serial_port = sim_.device_path(),
                                      .serial_baud = kBaud,
                                      .couchdb_url = relay_.url(),
                                      .enroll_db = enroll_db_,
                                      .templates_db = dbs.templates,
                                      .users_db = dbs.users,
                                      .mqtt_port = broker.port()});
    vars.set(app::env::kMqttClientId, name).set(app::env::kReconcileOnStartup, "true");
    for (const auto& [key, value] : extra_env) vars.set(key, value);
    service_ = std::make_unique<ServiceProcess>(vars);
  }

  // Waits for the audit line; the seconds from start to the line's own time
  // stamp (so instances running side by side are timed independently).
  std::optional<double> wait_audit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (service_->find_line(kStartupAuditLine) < 0) {
      if (std::chrono::steady_clock::now() > deadline || !service_->process().running()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int index = service_->find_line(kStartupAuditLine);
    auto stamp = line_time(service_->lines().at(static_cast<std::size_t>(index)));
    if (!stamp) return std::nullopt;
    audit_at_ = *stamp;
    return std::chrono::duration<double>(*stamp - started_).count();
  }

  // CouchDB requests the instance made from its start up to its audit line
  // (inclusive of the millisecond the line carries).
  std::size_t requests_until_audit() const {
    return relay_.count_between(started_, audit_at_ + std::chrono::milliseconds(1));
  }
  const CountingRelay& relay() const { return relay_; }
  reader_sim::Simulator& sim() { return sim_; }
  bool running() const { return service_ && service_->process().running(); }
  // Each output line up to the audit line, prefixed with its seconds since start.
  std::vector<std::string> timeline() const {
    std::vector<std::string> out;
    if (!service_) return out;
    for (const auto& line : service_->lines()) {
      auto stamp = line_time(line);
      if (!stamp) continue;
      const double at = std::chrono::duration<double>(*stamp - started_).count();
      const auto text = line.find(' ');
      out.push_back(std::to_string(at).substr(0, std::to_string(at).find('.') + 4) + " s " + line.substr(text + 1));
      if (line.find(kStartupAuditLine) != std::string::npos) break;
    }
    return out;
  }
  std::string output() const { return service_ ? service_->output() : std::string(); }

  void stop() {
    if (!service_) return;
    service_->process().signal(SIGINT);
    service_->wait_exit(std::chrono::seconds(10));
    service_.reset();
  }
  ~Instance() { stop(); }

 private:
  // "2026-12-15T10:00:00.123Z ..." as a wall-clock instant.
  static std::optional<WallClock::time_point> line_time(const std::string& line) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return WallClock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
  }

  reader_sim::Simulator sim_;
  std::string enroll_db_;
  std::unique_ptr<testing::CouchFaultProxy> proxy_;
  CountingRelay relay_;
  std::unique_ptr<ServiceProcess> service_;
  WallClock::time_point started_;
  WallClock::time_point audit_at_;
};

// Seconds `exchanges` takes on a bare transport to `sim` at 115200 baud:
// what the link alone needs, without the service around it. -1 when the port
// cannot be opened.
template <class Exchanges>
double bare_link_seconds(reader_sim::Simulator& sim, Exchanges exchanges) {
  asio::io_context io;
  auto port = driver::SerialPort::open(sim.device_path(), kBaud);
  if (!port) {
    std::fprintf(stderr, "open failed: %s\n", port.error().c_str());
    return -1;
  }
  driver::SerialTransport transport(io.get_executor(), std::move(*port));
  double seconds = -1;
  auto timed = [](driver::SerialTransport* link, Exchanges run, double* out) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    co_await run(*link);
    *out = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  asio::co_spawn(io, timed(&transport, std::move(exchanges), &seconds), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return seconds;
}

// The same 3,000 CheckEnrolled exchanges against a full reader on the same
// emulated line: what the link alone needs for the audit.
inline double link_alone_seconds() {
  reader_sim::Simulator sim;
  fill_reader(sim);
  return bare_link_seconds(sim, [](driver::SerialTransport& link) -> asio::awaitable<void> {
    for (std::uint32_t slot = 0; slot < static_cast<std::uint32_t>(kUsers); ++slot) {
      auto answer = co_await link.exchange(protocol::DeviceCommand::CheckEnrolled, slot);
      (void)answer;
    }
  });
}

// The line time of the audit's frames alone: 24 bytes per slot, 10 bits a byte.
inline double audit_line_bound() { return kUsers * 24.0 * 10.0 / kBaud; }

}  // namespace whorlnode::bench
