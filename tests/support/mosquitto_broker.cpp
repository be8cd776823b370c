#include "support/mosquitto_broker.hpp"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mqtt/codec.hpp"

namespace whorlnode::testing {

namespace {

std::string current_user_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

MosquittoBroker::MosquittoBroker(std::string extra_config) {
  start([extra_config](std::uint16_t port) {
    std::ostringstream out;
    out << "listener " << port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        // Without it the broker's small writes wait for delayed ACKs.
        << "set_tcp_nodelay true\n"
        // As in deploy/mosquitto.conf: nothing much larger than the service
        // takes ever reaches it (the broker counts one byte of fixed header
        // and the remaining length, so this is the service's limit).
        << "max_packet_size " << mqtt::kMaxPacketSize << "\n"
        << extra_config;
    return out.str();
  });
}

MosquittoBroker::MosquittoBroker(ConfigText config) { start(config); }

void MosquittoBroker::start(const ConfigText& config) {
  char tmpl[] = "/tmp/whorlnode-mosquitto-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "cannot create a directory for mosquitto";
    return;
  }
  dir_ = tmpl;
  { std::ofstream touch(dir_ + "/broker.log"); }
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_tcp_port();
    const std::string conf = dir_ + "/mosquitto.conf";
    {
      std::ofstream out(conf);
      out << config(port_) << "\n"
          << "persistence false\n"
          << "log_dest file " << dir_ << "/broker.log\n"
          << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
          << "log_timestamp false\n"
          // Started as root, mosquitto would change to its own user, and a
          // process that changes its user loses its parent-death signal: a
          // test program killed by ctest's time-out left its broker running.
          // Staying the user that started it keeps the signal (mosquitto
          // ignores the option when not started as root).
          << "user " << current_user_name() << "\n";
    }
    ChildProcess::Options options;
    options.argv = {"/usr/sbin/mosquitto", "-c", conf};
    options.log_path = dir_ + "/mosquitto.log";
    process_ = std::make_unique<ChildProcess>(std::move(options));
    if (wait_for_port(port_, std::chrono::seconds(5))) return;
    process_.reset();  // the port may have been taken meanwhile; try another
  }
  ADD_FAILURE() << "mosquitto did not start";
}

MosquittoBroker::~MosquittoBroker() {
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void MosquittoBroker::kill() {
  if (process_) process_->kill_now();
}

std::string MosquittoBroker::log() const {
  std::ifstream in(dir_ + "/broker.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace whorlnode::testing
