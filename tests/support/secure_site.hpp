#pragma once
// A locked-down site for tests, built the way the README's deployment section
// builds one: a CA and the broker's certificate made with openssl, a password
// file made with mosquitto_passwd for the three roles of deploy/mosquitto.acl,
// and mosquitto configured from the files in deploy/ (only the paths and the
// port changed).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/mosquitto_broker.hpp"
#include "support/process.hpp"

namespace whorlnode::testing {

// Runs a command to its end; its exit status and everything it wrote.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env = {});

// A CA with one server certificate for 127.0.0.1 and localhost, in `dir`.
struct TestCa {
  std::string ca_file;    // the CA's certificate
  std::string cert_file;  // the server's certificate, signed by the CA
  std::string key_file;   // the server's key
};
// Makes one with openssl under `dir` (created), every file named after `name`.
TestCa make_test_ca(const std::string& dir, const std::string& name);

// TLS in front of a plain TCP server on loopback (stunnel), with the
// certificate of `ca`; stopped with the object.
class TlsFront {
 public:
  TlsFront(std::uint16_t backend_port, const TestCa& ca, const std::string& dir);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class SecureSite {
 public:
  // The three accounts of the shipped access list.
  static constexpr const char* kService = "corva-whorlnode";
  static constexpr const char* kController = "controller";
  static constexpr const char* kDisplay = "display";

  // `extra_config`: whole lines after the shipped files, as a further file of
  // conf.d would add them (a bridge, for one).
  explicit SecureSite(std::string extra_config = {});
  ~SecureSite();
  SecureSite(const SecureSite&) = delete;
  SecureSite& operator=(const SecureSite&) = delete;

  std::uint16_t port() const { return broker_->port(); }
  MosquittoBroker& broker() { return *broker_; }
  const std::string& dir() const { return dir_; }
  // The CA that signed the broker's certificate, and one that did not.
  const std::string& ca_file() const { return ca_.ca_file; }
  const std::string& rogue_ca_file() const { return rogue_.ca_file; }
  // An account's password, and a file holding it (with a trailing newline).
  std::string password(const std::string& user) const;
  std::string password_file(const std::string& user) const;
  // Writes `text` to a new file under dir() and gives its path.
  std::string write_file(const std::string& name, const std::string& text) const;

 private:
  std::string dir_;
  TestCa ca_;
  TestCa rogue_;
  std::unique_ptr<MosquittoBroker> broker_;
};

}  // namespace whorlnode::testing
