#pragma once
// A site of many doors for tests, built the way the README's "A site of many
// doors" builds one: a central broker configured from deploy/site-central.conf
// and deploy/site-central.acl (TLS, one account per door and per role), and
// doors, each a locked-down broker of its own (SecureSite) with
// deploy/site-door-bridge.conf dropped in, the built service behind it and a
// simulated reader. Only names, paths, ports and passwords are put into the
// shipped files. The doors share the users and templates databases and keep
// an enrollment database each, like the readers of a fleet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reader-sim/simulator.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mosquitto_client.hpp"
#include "support/pouchdb_server.hpp"
#include "support/secure_site.hpp"
#include "support/service_process.hpp"

namespace whorlnode::testing {

struct BridgedSiteOptions {
  std::vector<std::string> doors = {"door-1", "door-2"};
  // Each door's service started, and serving, before the constructor returns.
  bool start_services = true;
  // The services' log filter; empty: their default.
  std::string log_filter{};
};

class BridgedSite {
 public:
  // The role accounts of the central access list; a door's account is its name.
  static constexpr const char* kController = "controller";
  static constexpr const char* kDisplay = "display";

  class Door {
   public:
    Door(const std::string& name, const std::string& bridge_config);
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    const std::string& name() const { return name_; }
    // Where the door's topics are on the central broker: "site/<name>/".
    std::string prefix() const { return "site/" + name_ + "/"; }
    // The door's own broker (its accounts are SecureSite's) and its reader.
    SecureSite& local() { return *local_; }
    reader_sim::Simulator& sim() { return sim_; }
    const std::string& enroll_db() const { return enroll_db_; }
    // The service's variables: this door's reader, databases and broker, as
    // the service account over TLS, with the client id "corva-whorlnode-<name>".
    ServiceEnv env() const;
    // The running service, if started.
    ServiceProcess* service() { return service_.get(); }
    // Starts the service (stopping one already running); wait_serving() waits for it.
    void start_service(const ServiceEnv& env);
    bool wait_serving(std::chrono::milliseconds timeout);
    void stop_service() { service_.reset(); }
    // A client of the door's own broker as one of its accounts (SecureSite's roles).
    std::unique_ptr<MqttTestClient> client(const std::string& account, const std::string& client_id) const;

   private:
    friend class BridgedSite;
    std::string name_;
    std::unique_ptr<SecureSite> local_;
    reader_sim::Simulator sim_;
    std::string enroll_db_;
    std::string users_db_;
    std::string templates_db_;
    std::unique_ptr<ServiceProcess> service_;
    std::string log_filter_;
  };

  explicit BridgedSite(BridgedSiteOptions options = {});
  ~BridgedSite();
  BridgedSite(const BridgedSite&) = delete;
  BridgedSite& operator=(const BridgedSite&) = delete;

  // The central broker.
  std::uint16_t port() const { return central_->port(); }
  MosquittoBroker& central() { return *central_; }
  const std::string& dir() const { return dir_; }
  // The site's CA: the central broker's certificate chains to it.
  const std::string& ca_file() const { return ca_.ca_file; }
  // A central account's password (a door's or a role's), and a file holding it.
  std::string password(const std::string& account) const;
  std::string password_file(const std::string& account) const;
  // A client of the central broker as `account`, over TLS.
  std::unique_ptr<MqttTestClient> client(const std::string& account, const std::string& client_id) const;

  PouchDbServer& couch() { return couch_; }
  const std::string& users_db() const { return users_db_; }
  const std::string& templates_db() const { return templates_db_; }
  Door& door(const std::string& name);
  const std::vector<std::unique_ptr<Door>>& doors() const { return doors_; }

  // Waits until the central broker holds the retained bridge state `state`
  // ("1" or "0") of the door.
  bool wait_bridge_state(const std::string& door, const std::string& state, std::chrono::milliseconds timeout) const;

 private:
  PouchDbServer& couch_;
  std::string dir_;
  TestCa ca_;
  std::unique_ptr<MosquittoBroker> central_;
  std::string users_db_;
  std::string templates_db_;
  std::vector<std::unique_ptr<Door>> doors_;
};

}  // namespace whorlnode::testing
