#pragma once
// The service's whole configuration: environment variables read with fixed
// rules at fixed moments of start-up. Nothing is re-read while running.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace whorlnode::app {

// Looks a variable up; the raw bytes, or nothing when unset. Tests give their
// own table; the service reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

struct ConfigError {
  std::string text;
  const std::string& message() const { return text; }
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

inline constexpr std::string_view kDefaultCouchDbUrl = "http://127.0.0.1:5984";
inline constexpr std::string_view kDefaultMqttHost = "127.0.0.1";

// What start-up reads first, before anything is logged.
struct StartupConfig {
  std::optional<std::string> serial_path;
  std::optional<std::uint32_t> serial_baud;
  std::string couchdb_url;
  std::string couchdb_db;
  std::string mqtt_host;
  std::uint16_t mqtt_port = 1883;
  std::string mqtt_client_id;
  std::uint8_t read_retries = 2;
  std::string mode;
  std::string templates_db;
};

// Reads WHORLNODE_SERIAL_PORT, _SERIAL_BAUD, _COUCHDB_URL, _COUCHDB_DB,
// _MQTT_HOST, _MQTT_PORT, _MQTT_CLIENT_ID, _READ_RETRIES, _MODE and
// _TEMPLATES_DB, in this order; the first value that does not parse ends it.
ConfigResult<StartupConfig> read_startup_config(const EnvLookup& env);

// The two reading rules. Text with default: set and valid UTF-8 means the
// value as it stands, even empty; otherwise the default.
std::string text_with_default(const EnvLookup& env, std::string_view name, std::string_view fallback);
// Optional text: present only when set, valid UTF-8 and not empty.
std::optional<std::string> optional_text(const EnvLookup& env, std::string_view name);

// The reconcile flag is off only for "false" (after trimming white space).
bool reconcile_on_startup(const EnvLookup& env);

// Decimal digits with an optional leading "+", no blanks, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

enum class Mode { Normal, Vord };
ConfigResult<Mode> parse_mode(std::string_view text);

// What the mode branch reads once the enrollment storage is connected: the
// mode itself (an unknown one fails here, not earlier) and the variables of
// that mode only.
struct ModeConfig {
  Mode mode = Mode::Normal;
  std::string users_db;                      // normal
  std::string credentials_db;                // vord
  std::optional<std::string> container_id;   // vord: the container this reader serves
  std::string containers_db;                 // vord with a container
  std::string contract_cache;                // vord with a container
};
ConfigResult<ModeConfig> read_mode_config(const EnvLookup& env, std::string_view mode_text);

}  // namespace whorlnode::app
