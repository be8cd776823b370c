#pragma once
// The service's whole configuration: environment variables read with fixed
// rules at fixed moments of start-up. Nothing is re-read while running.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/log.hpp"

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

// One setting: its variable, what start-up takes when it is unset, and what
// it is for. The readers below take names and defaults from here only, and
// --help prints this table, so the two cannot disagree.
struct EnvVariable {
  std::string_view name;
  // The value used when the variable is unset. Optional settings have none:
  // unset means absent, and `unset_means` says what follows from that.
  std::string_view fallback;
  std::string_view unset_means;
  std::string_view meaning;
  bool optional() const { return !unset_means.empty(); }
};

namespace env {
inline constexpr EnvVariable kSerialPort{"WHORLNODE_SERIAL_PORT", {}, "detect",
                                         "reader device; unset or empty: probe /dev/serial/by-id/*, "
                                         "/dev/ttyUSB*, /dev/ttyACM*"};
inline constexpr EnvVariable kSerialBaud{"WHORLNODE_SERIAL_BAUD", {}, "negotiate",
                                         "line speed; unset: a reader found at 9600 is switched to 115200"};
inline constexpr EnvVariable kCouchDbUrl{"WHORLNODE_COUCHDB_URL", "http://127.0.0.1:5984", {},
                                         "CouchDB base URL, credentials as user-info (never logged)"};
inline constexpr EnvVariable kCouchDbDb{"WHORLNODE_COUCHDB_DB", "whorlnodes", {}, "enrollment database"};
inline constexpr EnvVariable kMqttHost{"WHORLNODE_MQTT_HOST", "127.0.0.1", {}, "MQTT broker host"};
inline constexpr EnvVariable kMqttPort{"WHORLNODE_MQTT_PORT", "1883", {}, "MQTT broker port"};
inline constexpr EnvVariable kMqttClientId{"WHORLNODE_MQTT_CLIENT_ID", "corva-whorlnode", {}, "MQTT client id"};
inline constexpr EnvVariable kReadRetries{"WHORLNODE_READ_RETRIES", "2", {},
                                          "silent retries of identify and verify (0-255)"};
inline constexpr EnvVariable kMode{"WHORLNODE_MODE", "normal", {}, "normal or vord (exact, lower case)"};
inline constexpr EnvVariable kTemplatesDb{"WHORLNODE_TEMPLATES_DB", "user_templates", {},
                                          "shared templates database"};
inline constexpr EnvVariable kUsersDb{"WHORLNODE_USERS_DB", "users", {}, "normal mode: users database"};
inline constexpr EnvVariable kCredentialsDb{"WHORLNODE_CREDENTIALS_DB", "credentials", {},
                                            "vord mode: credentials database"};
inline constexpr EnvVariable kContainerId{"WHORLNODE_CONTAINER_ID", {}, "no container",
                                          "vord mode: the container this reader serves"};
inline constexpr EnvVariable kContainersDb{"WHORLNODE_CONTAINERS_DB", "containers", {},
                                           "vord mode with a container: containers database"};
inline constexpr EnvVariable kContractCache{"WHORLNODE_CONTRACT_CACHE", "./contract.json", {},
                                            "vord mode with a container: contract cache file"};
inline constexpr EnvVariable kReconcileOnStartup{"WHORLNODE_RECONCILE_ON_STARTUP", "true", {},
                                                 "audit the reader against CouchDB at start; only false turns it off"};
inline constexpr EnvVariable kTrailDb{"WHORLNODE_TRAIL_DB", {}, "no trail",
                                     "access trail database (who was identified, verified, enrolled, deleted)"};
inline constexpr EnvVariable kReaderName{"WHORLNODE_READER_NAME", {}, "the MQTT client id",
                                         "this reader's name in the access trail"};
inline constexpr EnvVariable kTrailSpool{"WHORLNODE_TRAIL_SPOOL", "./trail.spool", {},
                                         "access trail spool file: events wait here while CouchDB is away"};
inline constexpr EnvVariable kTrailSpoolMax{"WHORLNODE_TRAIL_SPOOL_MAX", "67108864", {},
                                            "access trail spool bound in bytes; past it the oldest are dropped"};
inline constexpr EnvVariable kLog{log::kFilterVariable, log::kDefaultDirectives, {},
                                  "log filter directives, e.g. whorlnode=debug"};
}  // namespace env

// Every variable the service reads, in the order --help lists them.
inline constexpr std::array kEnvVariables{
    env::kSerialPort,   env::kSerialBaud,    env::kCouchDbUrl,    env::kCouchDbDb,     env::kTemplatesDb,
    env::kMode,         env::kUsersDb,       env::kCredentialsDb, env::kContainerId,   env::kContainersDb,
    env::kContractCache, env::kMqttHost,     env::kMqttPort,      env::kMqttClientId,  env::kReadRetries,
    env::kReconcileOnStartup, env::kTrailDb, env::kReaderName, env::kTrailSpool, env::kTrailSpoolMax, env::kLog,
};

inline constexpr std::string_view kDefaultCouchDbUrl = env::kCouchDbUrl.fallback;
inline constexpr std::string_view kDefaultMqttHost = env::kMqttHost.fallback;

// The text with default rule applied to one entry of the table.
std::string text_with_default(const EnvLookup& env, const EnvVariable& variable);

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

// The access trail: off (none) unless WHORLNODE_TRAIL_DB names a database.
// The reader's name defaults to the MQTT client id.
struct TrailConfig {
  std::string db;
  std::string reader_name;
  std::string spool_path;
  std::uint64_t spool_max = 0;
};
ConfigResult<std::optional<TrailConfig>> read_trail_config(const EnvLookup& env, std::string_view mqtt_client_id);

}  // namespace whorlnode::app
