#pragma once
// One built service and its real peers, for end-to-end tests and benchmarks:
// PouchDB Server (one for the whole program), its own mosquitto, the reader
// simulator, fresh databases, a working directory, and the environment that
// points the service at all of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader-sim/simulator.hpp"
#include "support/couch_docs.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/pouchdb_server.hpp"
#include "support/service_process.hpp"

namespace whorlnode::testing {

// Where a service instance finds its peers.
struct ServicePeers {
  std::string serial_port{};
  std::uint32_t serial_baud = 0;
  std::string couchdb_url{};
  std::string enroll_db{};
  std::string templates_db{};
  std::string users_db{};
  std::uint16_t mqtt_port = 0;
};

// The reader pinned at its path and speed (no detection), the three
// databases and the broker's port; everything else is the service's default.
ServiceEnv service_env(const ServicePeers& peers);

// A user enrolled at a reader slot.
struct Enrolled {
  std::string user;
  SlotPosition slot = 0;
};

struct ServiceWorldOptions {
  // Names the working directory and, with the enrollment database, the
  // service's MQTT client id: "whorlnode-<tag>-...".
  std::string tag = "world";
  // The service's log filter; none: its default.
  std::optional<std::string> log_filter{};
  // Whole lines added to mosquitto's configuration.
  std::string broker_config{};
};

class ServiceWorld {
 public:
  explicit ServiceWorld(ServiceWorldOptions options = {});
  ~ServiceWorld();
  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;

  PouchDbServer& couch;
  MosquittoBroker broker;
  reader_sim::Simulator sim;
  // Fresh names; of the three only the users database exists at first.
  std::string enroll_db;
  std::string templates_db;
  std::string users_db;
  std::filesystem::path work_dir;  // the service's working directory, removed afterwards

  // service_env() for this world, with its client id and log filter.
  ServiceEnv env() const;
  const std::string& client_id() const { return client_id_; }

  // The service started in the working directory.
  std::unique_ptr<ServiceProcess> start(const ServiceEnv& vars) const;
  // The same, waiting until it serves; the current test fails when it does not.
  std::unique_ptr<ServiceProcess> start_serving(const ServiceEnv& vars,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  void add_user(const std::string& id, const UserFields& fields) { couch.put_doc(users_db, user_doc(id, fields)); }
  // Users enrolled in agreement everywhere: the enrollment and templates
  // databases (created when missing) hold their records and templates, and
  // the reader holds each template in its slot.
  void seed_enrolled(const std::vector<Enrolled>& users);

 private:
  std::string client_id_;
  std::optional<std::string> log_filter_;
};

}  // namespace whorlnode::testing
