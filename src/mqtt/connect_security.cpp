/*
 * Builds the broker's URI, copies the security settings into the client library's connect options,
 * and turns a failed connection into one line of text. The explanation starts from the library's
 * return code; when that code settles nothing and TLS is on, a separate blocking connection and
 * handshake are made just to find the cause. That probe shares no connection with the client, only
 * the settings, so the two setups must stay in step for its answer to hold. OpenSSL's per-thread
 * error queue is the one piece of state passed between steps here.
 */
#include "mqtt/connect_security.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <utility>
#include <vector>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mqtt/connect_options.h>
#include <mqtt/ssl_options.h>

namespace whorlnode::mqtt {
namespace {

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  // Sized for the larger IPv6 form, so the IPv4 attempt fits too.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buffer) == 1 || inet_pton(AF_INET6, h.c_str(), buffer) == 1;
}

// The last OpenSSL error queued on this thread, as text (and the queue emptied).
std::string openssl_error() {
  unsigned long code = 0;
  // ERR_get_error takes the oldest entry first, so the value left after the loop is the most
  // recent one.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "no further detail";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

// A TCP connection to the broker, bounded in time, or -1.
int connect_tcp(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in turn and stops at the first that connects; a failed attempt
  // sets fd back to -1, which keeps the loop going.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Five seconds per blocking call, not for the whole probe: two silent addresses can take about
    // ten seconds. The same limits later bound the handshake's reads and writes.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

std::string trust_source(const MqttSecurity& security) {
  return security.ca_file ? "CA file " + *security.ca_file : std::string("the system's trust store");
}

}  // namespace

std::string server_uri(std::string_view host, std::uint16_t port, bool tls) {
  const std::string scheme = tls ? "ssl://" : "tcp://";
  if (host.find(':') != std::string_view::npos) return scheme + "[" + std::string(host) + "]:" + std::to_string(port);
  return scheme + std::string(host) + ":" + std::to_string(port);
}

void apply_security(::mqtt::connect_options& options, const MqttSecurity& security) {
  if (security.username) {
    options.set_user_name(*security.username);
    if (security.password) options.set_password(*security.password);
  }
  if (!security.tls) return;
  // The library's TLS error callback is not used: its context would point at
  // a copy that is gone by the time it is called. A refusal is explained by
  // probe_tls instead.
  ::mqtt::ssl_options ssl;
  // Both checks stay on whatever else is configured: the broker's certificate
  // must chain to a trusted CA, and it must be for the host connected to.
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);
  if (security.ca_file) ssl.set_trust_store(*security.ca_file);
  if (security.cert_file) ssl.set_key_store(*security.cert_file);
  if (security.key_file) ssl.set_private_key(*security.key_file);
  options.set_ssl(std::move(ssl));
}

std::optional<std::string> probe_tls(std::string_view host, std::uint16_t port, const MqttSecurity& security) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::string> finding;
  SSL* ssl = nullptr;
  int fd = -1;
  // Runs once; the loop exists so that break can leave from any step and still reach the clean-up
  // below.
  do {
    if (security.ca_file) {
      if (SSL_CTX_load_verify_locations(ctx, security.ca_file->c_str(), nullptr) != 1) {
        finding = "cannot load the CA file " + *security.ca_file + ": " + openssl_error();
        break;
      }
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
    if (security.cert_file && security.key_file) {
      if (SSL_CTX_use_certificate_chain_file(ctx, security.cert_file->c_str()) != 1) {
        finding = "cannot load the client certificate " + *security.cert_file + ": " + openssl_error();
        break;
      }
      if (SSL_CTX_use_PrivateKey_file(ctx, security.key_file->c_str(), SSL_FILETYPE_PEM) != 1) {
        finding = "cannot load the client key " + *security.key_file + ": " + openssl_error();
        break;
      }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    fd = connect_tcp(host, port);
    if (fd < 0) break;  // not a TLS matter: the broker is not reachable
    ssl = SSL_new(ctx);
    if (ssl == nullptr) break;
    SSL_set_fd(ssl, fd);
    const std::string h(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Certificates list IP addresses apart from DNS names, so the kind of host decides which check
    // applies. Server name indication is sent for names only, as the TLS extension does not allow
    // IP literals. Both must be set before the handshake.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, h.c_str());
      X509_VERIFY_PARAM_set1_host(param, h.c_str(), 0);
    }
    const int handshake = SSL_connect(ssl);
    // Read before the handshake result is judged: a rejected certificate also makes SSL_connect
    // fail, and the general handshake message would hide the real reason.
    const long verified = SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      finding = "host name mismatch: the broker's certificate is not for " + h;
    } else if (verified != X509_V_OK) {
      finding = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified) + " (checked with " +
                trust_source(security) + ")";
    } else if (handshake != 1) {
      finding = "TLS handshake failed: " + openssl_error();
    }
  } while (false);
  if (ssl != nullptr) SSL_free(ssl);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  // Leftover errors would otherwise be picked up by later OpenSSL calls on this thread.
  ERR_clear_error();
  return finding;
}

std::string connect_failure_text(int return_code, std::string_view library_text, const MqttSecurity& security,
                                 std::string_view host, std::uint16_t port) {
  // MQTT 3.1.1 CONNACK refusals.
  switch (return_code) {
    case 1: return "the broker refused the connection: unacceptable protocol version";
    case 2: return "the broker refused the connection: client id rejected";
    case 3: return "the broker refused the connection: server unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5:
      return security.username
                 ? "the broker refused the connection: not authorised (the user name and password were not accepted)"
                 : "the broker refused the connection: not authorised (no user name was given)";
    default: break;
  }
  if (security.tls) {
    // No finding, as when the broker cannot be reached, falls through to the library's own text.
    if (auto finding = probe_tls(host, port, security)) return "TLS: " + *finding;
  }
  return std::string(library_text);
}

void keep_openssl_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace whorlnode::mqtt
