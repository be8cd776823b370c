/*
 * Sets up a temporary mosquitto site for tests: certificates made with openssl, a password file,
 * and the shipped configuration with its paths moved into a directory under /tmp. The SecureSite
 * constructor writes all files before it starts the broker that reads them, and the destructor
 * stops the broker before it removes them. TlsFront is separate: it runs stunnel in front of a
 * plain port with a certificate from make_test_ca(). A command that fails is recorded as a test
 * failure with its output, without an exception.
 */
#include "support/secure_site.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace whorlnode::testing {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void must(const CommandResult& r, const std::string& what) {
  if (r.status != 0) ADD_FAILURE() << what << " failed (" << r.status << "): " << r.output;
}

}  // namespace

CommandResult run_command(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  ChildProcess process(std::move(options));
  auto status = process.wait(60s);
  // A command still running after 60 s gives -1 and is killed when `process` goes away. The output
  // is read before that, because its temporary log file is removed at the same time.
  return CommandResult{status.value_or(-1), process.output()};
}

TestCa make_test_ca(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string base = dir + "/" + name;
  // With the name "broker" the files are broker-ca.crt, broker.crt and broker.key; the CA's own
  // key lies beside them as broker-ca.key.
  TestCa ca{base + "-ca.crt", base + ".crt", base + ".key"};
  // "-nodes" leaves the keys without a passphrase, so the servers can start without anyone to type
  // it.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  must(run_command(req({"openssl", "req", "-x509"},
                       {"-keyout", base + "-ca.key", "-out", ca.ca_file, "-days", "2", "-subj", "/CN=" + name + " CA"})),
       "openssl CA");
  must(run_command(req({"openssl", "req"}, {"-keyout", ca.key_file, "-out", base + ".csr", "-subj", "/CN=localhost"})),
       "openssl request");
  std::ofstream(base + ".ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  must(run_command({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.ca_file, "-CAkey", base + "-ca.key",
                    "-CAcreateserial", "-out", ca.cert_file, "-days", "2", "-extfile", base + ".ext"}),
       "openssl sign");
  // The broker drops root for its own user, which must still read them.
  for (const auto& f : {ca.ca_file, ca.cert_file, ca.key_file}) ::chmod(f.c_str(), 0644);
  return ca;
}

TlsFront::TlsFront(std::uint16_t backend_port, const TestCa& ca, const std::string& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Another process can take the port before stunnel binds it, so each attempt chooses a new
    // one.
    port_ = free_tcp_port();
    const std::string conf = dir + "/stunnel-" + std::to_string(port_) + ".conf";
    // In the foreground stunnel stays the direct child, which ChildProcess can watch and kill; the
    // empty "pid" means no pid file.
    std::ofstream(conf) << "foreground = yes\n"
                        << "pid =\n"
                        << "[front]\n"
                        << "accept = 127.0.0.1:" << port_ << "\n"
                        << "connect = 127.0.0.1:" << backend_port << "\n"
                        << "cert = " << ca.cert_file << "\n"
                        << "key = " << ca.key_file << "\n";
    ChildProcess::Options options;
    options.argv = {"stunnel4", conf};
    process_ = std::make_unique<ChildProcess>(std::move(options));
    if (wait_for_port(port_, 10s)) return;
    process_.reset();
  }
  // After three failed attempts the object still exists, with no process behind port().
  ADD_FAILURE() << "stunnel did not start";
}

TlsFront::~TlsFront() = default;

SecureSite::SecureSite(std::string extra_config) {
  char tmpl[] = "/tmp/whorlnode-site-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "cannot create a directory for the site";
    // dir_ is still empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  ca_ = make_test_ca(dir_ + "/certs", "broker");
  // A second CA, independent of the first: a certificate it signed does not verify against ca_.
  rogue_ = make_test_ca(dir_ + "/rogue", "rogue");

  // The password file, one account per role, as an installer makes it.
  const std::string passwd = dir_ + "/corva-whorlnode.passwd";
  bool first = true;
  for (const char* user : {kService, kController, kDisplay}) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    // "-c" creates the file anew, so only the first call may have it; later ones would wipe the
    // accounts already added.
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {passwd, user, password(user)});
    must(run_command(argv), "mosquitto_passwd");
    first = false;
  }
  ::chmod(passwd.c_str(), 0644);
  std::filesystem::copy_file(source_dir() + "/deploy/mosquitto.acl", dir_ + "/corva-whorlnode.acl");
  ::chmod((dir_ + "/corva-whorlnode.acl").c_str(), 0644);

  // The shipped configuration, its paths moved here and its TLS listener on a
  // free loopback port.
  std::string shipped = read_text(source_dir() + "/deploy/mosquitto.conf") + "\n" +
                        read_text(source_dir() + "/deploy/mosquitto-secure.conf");
  for (std::size_t at; (at = shipped.find("/etc/mosquitto/certs/broker.")) != std::string::npos;)
    shipped.replace(at, std::string("/etc/mosquitto/certs/broker.").size(), dir_ + "/certs/broker.");
  // Turns "/etc/mosquitto/corva-whorlnode.acl" into the path of the copy made above. The search
  // restarts from the beginning each time and ends because dir_ lies under /tmp, so the inserted
  // text never holds the old prefix.
  for (std::size_t at; (at = shipped.find("/etc/mosquitto/")) != std::string::npos;)
    shipped.replace(at, std::string("/etc/mosquitto/").size(), dir_ + "/");
  // The line breaks on both sides make this match a whole line, not a commented-out listener or a
  // longer port number.
  const std::string listener = "\nlistener 8883\n";
  if (shipped.find(listener) == std::string::npos) ADD_FAILURE() << "the shipped configuration has no TLS listener";
  shipped += "\n" + extra_config;
  broker_ = std::make_unique<MosquittoBroker>([shipped, listener](std::uint16_t port) {
    std::string text = shipped;
    text.replace(text.find(listener), listener.size(), "\nlistener " + std::to_string(port) + " 127.0.0.1\n");
    return text;
  });
}

SecureSite::~SecureSite() {
  broker_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string SecureSite::password(const std::string& user) const {
  // Computed, not stored: within one process a user always gets the same password, so
  // password_file() agrees with what the constructor gave to mosquitto_passwd.
  return user + "-Pa55:" + std::to_string(::getpid()) + "-w0rd";
}

std::string SecureSite::password_file(const std::string& user) const {
  return write_file(user + ".password", password(user) + "\n");
}

std::string SecureSite::write_file(const std::string& name, const std::string& text) const {
  const std::string path = dir_ + "/" + name;
  // Replaces an earlier file of that name; the stream closes with this statement, so the text is
  // written out before the path is returned.
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0644);
  return path;
}

}  // namespace whorlnode::testing
