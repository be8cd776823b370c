/*
 * Brings up a service's peers, describes them as environment variables and starts the service
 * against them. A test constructs the world, seeds the databases and the reader if it needs to,
 * takes env(), changes variables as it likes and passes the result to start() or start_serving().
 * The returned process belongs to the caller and should be destroyed before the world, which takes
 * the broker, the simulator and the working directory with it.
 */
#include "support/service_world.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace whorlnode::testing {

namespace env = app::env;

ServiceEnv service_env(const ServicePeers& peers) {
  ServiceEnv vars;
  vars.set(env::kSerialPort, peers.serial_port)
      .set(env::kSerialBaud, std::to_string(peers.serial_baud))
      .set(env::kCouchDbUrl, peers.couchdb_url)
      .set(env::kCouchDbDb, peers.enroll_db)
      .set(env::kTemplatesDb, peers.templates_db)
      .set(env::kUsersDb, peers.users_db)
      .set(env::kMqttPort, std::to_string(peers.mqtt_port));
  return vars;
}

// work_dir and client_id_ are built from enroll_db, which must stay declared before them: members
// are initialised in declaration order.
ServiceWorld::ServiceWorld(ServiceWorldOptions options)
    : couch(PouchDbServer::shared()),
      broker(std::move(options.broker_config)),
      enroll_db(couch.fresh_db("enr")),
      templates_db(couch.fresh_db("tpl")),
      users_db(couch.fresh_db("usr")),
      work_dir(std::filesystem::temp_directory_path() /
               ("whorlnode-" + options.tag + "-" + std::to_string(::getpid()) + "-" + enroll_db)),
      client_id_("whorlnode-" + options.tag + "-" + enroll_db),
      log_filter_(std::move(options.log_filter)) {
  std::filesystem::create_directories(work_dir);
  couch.create_db(users_db);
}

ServiceWorld::~ServiceWorld() {
  // The error_code overload reports a failure instead of throwing, which would end the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(work_dir, ignored);
}

ServiceEnv ServiceWorld::env() const {
  auto vars = service_env({.serial_port = sim.device_path(),
                           .serial_baud = sim.baud(),
                           .couchdb_url = couch.url(),
                           .enroll_db = enroll_db,
                           .templates_db = templates_db,
                           .users_db = users_db,
                           .mqtt_port = broker.port()});
  vars.set(env::kMqttClientId, client_id_);
  if (log_filter_) vars.set(env::kLog, *log_filter_);
  return vars;
}

std::unique_ptr<ServiceProcess> ServiceWorld::start(const ServiceEnv& vars) const {
  return std::make_unique<ServiceProcess>(vars, work_dir.string());
}

std::unique_ptr<ServiceProcess> ServiceWorld::start_serving(const ServiceEnv& vars,
                                                            std::chrono::milliseconds timeout) const {
  auto service = start(vars);
  // EXPECT because ASSERT returns without a value, which this function cannot do; the caller gets
  // the process even after a failure.
  EXPECT_TRUE(service->wait_serving(timeout)) << service->output();
  return service;
}

void ServiceWorld::seed_enrolled(const std::vector<Enrolled>& users) {
  couch.create_db(enroll_db);
  couch.create_db(templates_db);
  std::vector<nlohmann::json> enrollments, templates;
  // One user name yields the record, the template document and the reader's template, which is
  // what makes the three agree.
  for (const auto& [user, slot] : users) {
    enrollments.push_back(enrollment_doc(user, slot));
    templates.push_back(template_doc(user));
    sim.set_slot(slot, reader_sim::Simulator::template_for(user));
  }
  couch.put_docs(enroll_db, enrollments);
  couch.put_docs(templates_db, templates);
}

}  // namespace whorlnode::testing
