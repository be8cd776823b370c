#pragma once
// How a client proves itself to the broker and protects the connection: a
// user name and password, TLS with the broker's certificate and host name
// always verified, an optional client certificate. Shared by the service and
// whorlnode-ctl, so both refuse the same things with the same words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {
class connect_options;
}

namespace whorlnode::mqtt {

struct MqttSecurity {
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only with a user name
  bool tls = false;
  std::optional<std::string> ca_file;    // none: the system's trust store
  std::optional<std::string> cert_file;  // a client certificate, with its key
  std::optional<std::string> key_file;
};

// "tcp://host:port" or "ssl://host:port" (IPv6 literals in brackets).
std::string server_uri(std::string_view host, std::uint16_t port, bool tls);

// Puts the user name, password and TLS settings into `options`. Nothing here
// can turn certificate or host name checks off.
void apply_security(::mqtt::connect_options& options, const MqttSecurity& security);

// One line that says why the broker connection was refused: bad user name or
// password, not authorised, certificate not trusted, host name mismatch, ...
// `return_code` is the client library's (CONNACK codes 1-5, or its own
// negative ones); `library_text` its own description. It may probe the TLS
// handshake once more to tell an untrusted certificate from a host name
// mismatch. Never contains the password.
std::string connect_failure_text(int return_code, std::string_view library_text, const MqttSecurity& security,
                                 std::string_view host, std::uint16_t port);

// What the broker's certificate fails, found by a handshake of our own with
// the same trust settings: "certificate not trusted (...)", "host name
// mismatch (...)", a handshake failure, or none when the handshake is sound
// or the broker cannot be reached at all.
std::optional<std::string> probe_tls(std::string_view host, std::uint16_t port, const MqttSecurity& security);

// To be called first thing in main() of a program that uses the MQTT client
// library over TLS. That library's network threads end on their own after
// its last client is gone, and may still be ending when the program exits;
// OpenSSL's clean-up at exit (its atexit handler) frees the state that such
// a thread's own exit handler still reads, and the program crashes on its
// way out now and then. The clean-up is turned off: the system takes the
// memory back at exit anyway. Only the first initialisation of OpenSSL in a
// process decides this, hence first thing.
void keep_openssl_until_exit();

}  // namespace whorlnode::mqtt
