#pragma once
// The service's whole configuration: environment variables read once, at
// process entry, into one `Config`. Nothing is re-read while running.
//
// Adding a setting: one row below (its name, default and --help text, listed
// in kEnvVariables), then its field in Config, read in read_config, and its
// use. --help, the fuzz target and the check that every variable read is
// listed all follow the table.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
// Secrets never come from the environment itself (it is visible to anyone
// who may read the process's environment): a password comes from a file, or
// from systemd's credentials directory when the file setting is unset.
inline constexpr EnvVariable kMqttUsername{"WHORLNODE_MQTT_USERNAME", {}, "anonymous",
                                           "MQTT user name (logged only as set or not)"};
inline constexpr EnvVariable kMqttPasswordFile{"WHORLNODE_MQTT_PASSWORD_FILE", {}, "credential mqtt-password",
                                               "file holding the MQTT password; unset: "
                                               "$CREDENTIALS_DIRECTORY/mqtt-password if there"};
inline constexpr EnvVariable kMqttTls{"WHORLNODE_MQTT_TLS", "false", {},
                                      "true: TLS to the broker, its certificate and host name verified"};
inline constexpr EnvVariable kMqttCaFile{"WHORLNODE_MQTT_CA_FILE", {}, "system CAs",
                                         "CA certificate(s) that signed the broker's certificate"};
inline constexpr EnvVariable kMqttCertFile{"WHORLNODE_MQTT_CERT_FILE", {}, "none",
                                           "client certificate for the broker (with WHORLNODE_MQTT_KEY_FILE)"};
inline constexpr EnvVariable kMqttKeyFile{"WHORLNODE_MQTT_KEY_FILE", {}, "none", "the client certificate's key"};
inline constexpr EnvVariable kCouchDbCaFile{"WHORLNODE_COUCHDB_CA_FILE", {}, "system CAs",
                                            "CA certificate(s) for an https CouchDB URL"};
inline constexpr EnvVariable kCouchDbPasswordFile{"WHORLNODE_COUCHDB_PASSWORD_FILE", {}, "credential couchdb-password",
                                                  "file holding the password of the URL's user; unset: "
                                                  "$CREDENTIALS_DIRECTORY/couchdb-password if there"};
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
inline constexpr EnvVariable kReaderName{"WHORLNODE_READER_NAME", {},
                                         "the host name while the MQTT client id is the default, else the client id",
                                         "this reader's name in the access trail"};
inline constexpr EnvVariable kTrailSpool{"WHORLNODE_TRAIL_SPOOL", "./trail.spool", {},
                                         "access trail spool file: events wait here while CouchDB is away"};
inline constexpr EnvVariable kTrailSpoolMax{"WHORLNODE_TRAIL_SPOOL_MAX", "67108864", {},
                                            "access trail spool bound in bytes; past it the oldest are dropped"};
inline constexpr EnvVariable kFullSyncInterval{"WHORLNODE_FULL_SYNC_INTERVAL", "6h", {},
                                               "period of the full sync from storage (seconds, or a number "
                                               "with s, m, h); 0: never"};
inline constexpr EnvVariable kLog{"WHORLNODE_LOG", log::kDefaultDirectives, {},
                                  "log filter directives, e.g. whorlnode=debug"};
}  // namespace env

// Every variable the service reads, in the order --help lists them.
inline constexpr std::array kEnvVariables{
    env::kSerialPort,   env::kSerialBaud,    env::kCouchDbUrl,    env::kCouchDbDb,     env::kTemplatesDb,
    env::kMode,         env::kUsersDb,       env::kCredentialsDb, env::kContainerId,   env::kContainersDb,
    env::kContractCache, env::kMqttHost,     env::kMqttPort,      env::kMqttClientId,  env::kMqttUsername,
    env::kMqttPasswordFile, env::kMqttTls,   env::kMqttCaFile,    env::kMqttCertFile,  env::kMqttKeyFile,
    env::kCouchDbCaFile, env::kCouchDbPasswordFile, env::kReadRetries, env::kReconcileOnStartup, env::kTrailDb,
    env::kReaderName,   env::kTrailSpool,    env::kTrailSpoolMax, env::kFullSyncInterval, env::kLog,
};

inline constexpr std::string_view kDefaultCouchDbUrl = env::kCouchDbUrl.fallback;
inline constexpr std::string_view kDefaultMqttHost = env::kMqttHost.fallback;

enum class Mode { Normal, Vord };
// Exact and case-sensitive: "normal" or "vord".
ConfigResult<Mode> parse_mode(std::string_view text);
// The mode's own text, as the operator writes it.
std::string_view mode_name(Mode mode);

// Decimal digits with an optional leading "+", no blanks, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The settings of the mode; only the variables of the mode in force are read.
struct NormalModeConfig {
  std::string users_db;
};
struct VordContainer {
  std::string id;              // the container this reader serves
  std::string containers_db;
  std::string contract_cache;  // file path
};
struct VordModeConfig {
  std::string credentials_db;
  std::optional<VordContainer> container;  // absent: every contract
};
using ModeConfig = std::variant<NormalModeConfig, VordModeConfig>;
inline Mode mode_of(const ModeConfig& config) {
  return std::holds_alternative<NormalModeConfig>(config) ? Mode::Normal : Mode::Vord;
}

// The access trail: off (none) unless WHORLNODE_TRAIL_DB names a database.
// The reader's name defaults to the host name while the MQTT client id is
// left at its default, else to the client id.
struct TrailConfig {
  std::string db;
  std::string reader_name;
  std::string spool_path;
  std::uint64_t spool_max = 0;
};

// systemd's credentials directory (LoadCredential=), read only to find a
// password whose file setting is unset.
inline constexpr std::string_view kCredentialsDirectory = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kMqttPasswordCredential = "mqtt-password";
inline constexpr std::string_view kCouchDbPasswordCredential = "couchdb-password";

// How the service proves itself to the broker and protects the connection.
struct MqttAccess {
  std::optional<std::string> username;
  std::optional<std::string> password;  // only with a user name
  bool tls = false;
  std::optional<std::string> ca_file;    // TLS: none means the system's trust store
  std::optional<std::string> cert_file;  // TLS: a client certificate, with its key
  std::optional<std::string> key_file;
};

// What the HTTP client adds to every CouchDB request.
struct CouchDbAccess {
  std::optional<std::string> ca_file;
  std::optional<std::string> password;  // for the user named in the URL
};

struct Config {
  // Read first: every line the service writes, a fatal one included, goes
  // through it.
  log::Filter log_filter = log::Filter::default_filter();
  std::optional<std::string> serial_path;
  std::optional<std::uint32_t> serial_baud;
  std::string couchdb_url;
  std::string couchdb_db;
  std::string mqtt_host;
  std::uint16_t mqtt_port = 1883;
  std::string mqtt_client_id;
  std::uint8_t read_retries = 2;
  // The mode as written, shown by the first log line before it is checked.
  std::string mode_text;
  // The checked mode and its settings. An unknown mode is kept here rather
  // than failing the read: start-up reports it only once the enrollment
  // storage has connected.
  ConfigResult<ModeConfig> mode;
  std::string templates_db;
  bool reconcile_on_startup = true;
  // The safety net under the change-driven syncs; zero: none.
  std::chrono::milliseconds full_sync_interval{};
  std::optional<TrailConfig> trail;
  MqttAccess mqtt_access;
  CouchDbAccess couchdb_access;
};

// A value that does not parse, with the log filter read before it (the
// default when the filter itself is the bad value), so that the fatal line
// is written as the operator asked.
struct ConfigFailure {
  ConfigError error;
  log::Filter log_filter = log::Filter::default_filter();
  const std::string& message() const { return error.message(); }
};

// A password kept in a file: its bytes with one trailing line end dropped.
// The error names the setting and the path, never what the file holds.
ConfigResult<std::string> read_password_file(std::string_view setting, const std::string& path);

// Password files that group or others may read, named by their settings.
// Not refused (a shared group may be how a site gives it), but said in a
// WARN line (see warn_about_password_files).
std::vector<std::string> loosely_kept_password_files(const EnvLookup& env);
// One WARN line per such file, naming the setting.
void warn_about_password_files(const EnvLookup& env);

// Reads every setting, in start-up order: the log filter, then
// WHORLNODE_SERIAL_PORT, _SERIAL_BAUD, _COUCHDB_URL, _COUCHDB_DB, _MQTT_HOST,
// _MQTT_PORT, _MQTT_CLIENT_ID, _READ_RETRIES, _MODE, _TEMPLATES_DB, the
// variables of the mode, _RECONCILE_ON_STARTUP, _FULL_SYNC_INTERVAL, the
// access trail's, then the
// broker's and CouchDB's access settings (user name, password files, TLS
// files). The first value that does not parse, or a password file that
// cannot be read, ends it, except an unknown mode (see Config::mode).
//
// Reading rules. Text with default: set and valid UTF-8 means the value as
// it stands, even empty; otherwise the default. Optional text (serial port,
// container id): present only when set, valid UTF-8 and not empty. The
// serial baud is optional text that must be a number. The log filter is
// text whose empty value means the default; any other value must parse as
// filter directives. The reconcile flag is off only for "false" (after
// trimming white space). The full sync interval is whole seconds, or a number
// with "s", "m" or "h"; empty means the default.
std::expected<Config, ConfigFailure> read_config(const EnvLookup& env);

}  // namespace whorlnode::app
