#include "app/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/encoding.hpp"

namespace whorlnode::app {
namespace {

std::optional<std::string> utf8_value(const EnvLookup& env, std::string_view name) {
  auto raw = env(name);
  if (!raw || !support::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

ConfigError not_parseable(std::string_view name) {
  return ConfigError{std::string(name) + " must be parseable"};
}

template <class T>
ConfigResult<T> number_with_default(const EnvLookup& env, const EnvVariable& variable) {
  auto text = text_with_default(env, variable);
  auto v = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(not_parseable(variable.name));
  return static_cast<T>(*v);
}

// Decodes one code point at `i`; malformed input never reaches here because
// only valid UTF-8 values are used.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { len = 1; return c; }
  len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!is_unicode_space(code_point_at(s, start, len))) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk forward remembering where the last non-space ends.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    bool space = is_unicode_space(code_point_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

// The user-info of a URL: whether it names a user, and whether a password too.
struct UrlUser {
  bool user = false;
  bool password = false;
};
UrlUser url_user(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto info = authority.substr(0, at);
  auto colon = info.find(':');
  return UrlUser{colon != 0 && !info.empty(), colon != std::string_view::npos};
}

std::string fmt_credential(std::string_view credential) {
  return "credential " + std::string(credential);
}

// The password of a setting: its file when set, else systemd's credential of
// that name when the service was given one, else none.
ConfigResult<std::optional<std::string>> password_from(const EnvLookup& env, const EnvVariable& file_setting,
                                                       std::string_view credential) {
  if (auto path = optional_text(env, file_setting.name)) {
    auto password = read_password_file(file_setting.name, *path);
    if (!password) return std::unexpected(password.error());
    return std::optional<std::string>(std::move(*password));
  }
  auto directory = optional_text(env, kCredentialsDirectory);
  if (!directory) return std::optional<std::string>();
  const auto path = std::filesystem::path(*directory) / credential;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  auto password = read_password_file(fmt_credential(credential), path.string());
  if (!password) return std::unexpected(password.error());
  return std::optional<std::string>(std::move(*password));
}

ConfigResult<MqttAccess> read_mqtt_access(const EnvLookup& env) {
  MqttAccess a;
  a.username = optional_text(env, env::kMqttUsername.name);
  if (a.username) {
    auto password = password_from(env, env::kMqttPasswordFile, kMqttPasswordCredential);
    if (!password) return std::unexpected(password.error());
    a.password = std::move(*password);
  } else if (optional_text(env, env::kMqttPasswordFile.name)) {
    // MQTT has no password without a user name.
    return std::unexpected(ConfigError{std::string(env::kMqttPasswordFile.name) + " needs " +
                                       std::string(env::kMqttUsername.name)});
  }
  const auto tls = text_with_default(env, env::kMqttTls);
  if (tls == "true") {
    a.tls = true;
  } else if (tls != "false" && !tls.empty()) {
    return std::unexpected(ConfigError{std::string(env::kMqttTls.name) + " must be true or false"});
  }
  a.ca_file = optional_text(env, env::kMqttCaFile.name);
  a.cert_file = optional_text(env, env::kMqttCertFile.name);
  a.key_file = optional_text(env, env::kMqttKeyFile.name);
  // A TLS file without TLS would leave the operator believing the link is protected.
  for (const auto* v : {&env::kMqttCaFile, &env::kMqttCertFile, &env::kMqttKeyFile}) {
    if (!a.tls && optional_text(env, v->name))
      return std::unexpected(ConfigError{std::string(v->name) + " is set but " + std::string(env::kMqttTls.name) +
                                         " is not true"});
  }
  if (a.cert_file.has_value() != a.key_file.has_value())
    return std::unexpected(ConfigError{std::string(env::kMqttCertFile.name) + " and " +
                                       std::string(env::kMqttKeyFile.name) + " go together"});
  return a;
}

ConfigResult<CouchDbAccess> read_couchdb_access(const EnvLookup& env, std::string_view url) {
  CouchDbAccess a;
  a.ca_file = optional_text(env, env::kCouchDbCaFile.name);
  const auto user = url_user(url);
  if (optional_text(env, env::kCouchDbPasswordFile.name)) {
    if (!user.user)
      return std::unexpected(ConfigError{std::string(env::kCouchDbPasswordFile.name) + " needs a user in " +
                                         std::string(env::kCouchDbUrl.name) + " (http://USER@host:5984)"});
    if (user.password)
      return std::unexpected(ConfigError{std::string(env::kCouchDbPasswordFile.name) + " is set but " +
                                         std::string(env::kCouchDbUrl.name) + " carries a password as well"});
  }
  // The credential applies only where it can: a URL with a user and no password.
  if (user.user && !user.password) {
    auto password = password_from(env, env::kCouchDbPasswordFile, kCouchDbPasswordCredential);
    if (!password) return std::unexpected(password.error());
    a.password = std::move(*password);
  }
  return a;
}

}  // namespace

ConfigResult<std::string> read_password_file(std::string_view setting, const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path + ": Is a directory"});
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path + ": " +
                                       (error != 0 ? std::strerror(error) : "unreadable")});
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path});
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return std::unexpected(ConfigError{std::string(setting) + ": " + path + " holds no password"});
  return text;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string text_with_default(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto v = utf8_value(env, name);
  return v ? *v : std::string(fallback);
}

std::string text_with_default(const EnvLookup& env, const EnvVariable& variable) {
  return text_with_default(env, variable.name, variable.fallback);
}

std::optional<std::string> optional_text(const EnvLookup& env, std::string_view name) {
  auto v = utf8_value(env, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool reconcile_on_startup(const EnvLookup& env) {
  auto v = text_with_default(env, env::kReconcileOnStartup);
  return trim_unicode_space(v) != "false";
}

ConfigResult<Mode> parse_mode(std::string_view text) {
  if (text == "normal") return Mode::Normal;
  if (text == "vord") return Mode::Vord;
  return std::unexpected(
      ConfigError{"unknown WHORLNODE_MODE: " + std::string(text) + " (expected 'normal' or 'vord')"});
}

ConfigResult<ModeConfig> read_mode_config(const EnvLookup& env, std::string_view mode_text) {
  auto mode = parse_mode(mode_text);
  if (!mode) return std::unexpected(mode.error());
  ModeConfig c;
  c.mode = *mode;
  if (c.mode == Mode::Normal) {
    c.users_db = text_with_default(env, env::kUsersDb);
    return c;
  }
  c.credentials_db = text_with_default(env, env::kCredentialsDb);
  c.container_id = optional_text(env, env::kContainerId.name);
  if (c.container_id) {
    c.containers_db = text_with_default(env, env::kContainersDb);
    c.contract_cache = text_with_default(env, env::kContractCache);
  }
  return c;
}

ConfigResult<StartupConfig> read_startup_config(const EnvLookup& env) {
  StartupConfig c;
  c.serial_path = optional_text(env, env::kSerialPort.name);
  if (auto baud = utf8_value(env, env::kSerialBaud.name); baud && !baud->empty()) {
    auto v = parse_unsigned(*baud, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(ConfigError{std::string(env::kSerialBaud.name) + " must be a number"});
    c.serial_baud = static_cast<std::uint32_t>(*v);
  }
  c.couchdb_url = text_with_default(env, env::kCouchDbUrl);
  c.couchdb_db = text_with_default(env, env::kCouchDbDb);
  c.mqtt_host = text_with_default(env, env::kMqttHost);
  auto port = number_with_default<std::uint16_t>(env, env::kMqttPort);
  if (!port) return std::unexpected(port.error());
  c.mqtt_port = *port;
  c.mqtt_client_id = text_with_default(env, env::kMqttClientId);
  auto retries = number_with_default<std::uint8_t>(env, env::kReadRetries);
  if (!retries) return std::unexpected(retries.error());
  c.read_retries = *retries;
  c.mode = text_with_default(env, env::kMode);
  c.templates_db = text_with_default(env, env::kTemplatesDb);
  auto mqtt_access = read_mqtt_access(env);
  if (!mqtt_access) return std::unexpected(mqtt_access.error());
  c.mqtt_access = std::move(*mqtt_access);
  auto couchdb_access = read_couchdb_access(env, c.couchdb_url);
  if (!couchdb_access) return std::unexpected(couchdb_access.error());
  c.couchdb_access = std::move(*couchdb_access);
  return c;
}

}  // namespace whorlnode::app
