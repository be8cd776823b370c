/*
 * Builds the service's Config from an environment lookup, checking values as it goes. read_config
 * drives it: it hands the same EnvLookup to a small reader for each kind of setting, and the first
 * error ends the read. The log filter comes first because a failure carries the filter along with
 * the error, and the trail and CouchDB parts come after the client id and the URL they depend on.
 * An unknown mode is the exception: it is stored inside the Config as an error while the rest is
 * still read. Passwords come from files or systemd credentials, and a separate pair of functions
 * checks how those files are kept.
 */
#include "app/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

// A value that is not valid UTF-8 is treated as if it were unset, so a stray byte in a port number
// gives the default port and no error.
std::optional<std::string> utf8_value(const EnvLookup& env, std::string_view name) {
  auto raw = env(name);
  if (!raw || !support::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// Decodes one code point at `i`; malformed input never reaches here because
// only valid UTF-8 values are used.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) { len = 1; return c; }
  // The lead byte gives the length and the mask for its payload bits; each later byte adds six
  // more. The bytes C2 A0 give length 2 and (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not among them, so it is kept.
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
  // Code points can be decoded only from their first byte, so the end is found by scanning
  // forward, not back. Spaces inside the text are passed over because a later non-space moves
  // `end` beyond them; an all-space value has already been emptied by the first loop and gives an
  // empty view.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    bool space = is_unicode_space(code_point_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

// The fallback stands in for an unset value only. A variable set to nothing stays empty, so
// callers must expect an empty string; a number read this way is then refused instead of taking
// its default.
std::string text_with_default(const EnvLookup& env, const EnvVariable& variable) {
  auto v = utf8_value(env, variable.name);
  return v ? *v : std::string(variable.fallback);
}

// Here an empty value does count as unset, unlike in text_with_default, so a returned text has at
// least one character.
std::optional<std::string> optional_text(const EnvLookup& env, const EnvVariable& variable) {
  auto v = utf8_value(env, variable.name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

ConfigError not_parseable(const EnvVariable& variable) {
  return ConfigError{std::string(variable.name) + " must be parseable"};
}

template <class T>
ConfigResult<T> number_with_default(const EnvLookup& env, const EnvVariable& variable) {
  // The limit is the largest value of T, which keeps the cast below from cutting anything off: for
  // an 8-bit setting 255 passes and 256 is an error, not 0.
  auto v = parse_unsigned(text_with_default(env, variable), std::numeric_limits<T>::max());
  if (!v) return std::unexpected(not_parseable(variable));
  return static_cast<T>(*v);
}

ConfigResult<std::optional<std::uint32_t>> serial_baud(const EnvLookup& env) {
  auto text = optional_text(env, env::kSerialBaud);
  // Unset is a success holding no rate, which callers can tell apart from a rate that does not
  // parse.
  if (!text) return std::nullopt;
  auto v = parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(ConfigError{std::string(env::kSerialBaud.name) + " must be a number"});
  return static_cast<std::uint32_t>(*v);
}

// Empty means the default, as for the other optional values; anything else
// the operator wrote must say something, or the service would run with a log
// they did not ask for.
ConfigResult<log::Filter> log_filter(const EnvLookup& env) {
  auto text = optional_text(env, env::kLog);
  if (!text) return log::Filter::default_filter();
  auto filter = log::Filter::parse(*text);
  if (!filter) return std::unexpected(not_parseable(env::kLog));
  return *filter;
}

// Whole seconds, or a number with "s", "m" or "h"; 0 is a valid value.
ConfigResult<std::chrono::milliseconds> period(const EnvLookup& env, const EnvVariable& variable) {
  auto text = optional_text(env, variable);
  std::string_view digits = text ? std::string_view(*text) : variable.fallback;
  std::uint64_t unit = 1000;
  // The empty check matters because back() on an empty view is undefined. A bare number keeps the
  // unit of 1000 ms, so "90" is 90,000 ms, while "90m" becomes the digits "90" times 60,000, or
  // 5,400,000 ms. A lone "h" leaves no digits and is refused below.
  switch (digits.empty() ? '\0' : digits.back()) {
    case 's': digits.remove_suffix(1); break;
    case 'm': unit = 60'000; digits.remove_suffix(1); break;
    case 'h': unit = 3'600'000; digits.remove_suffix(1); break;
    default: break;
  }
  // A year in hours fits well within the limit; nothing longer is meant.
  auto value = parse_unsigned(digits, 1'000'000'000);
  // parse_unsigned accepts one leading plus sign, which a period does not allow, so it is turned
  // away here.
  if (!value || digits.starts_with('+')) return std::unexpected(not_parseable(variable));
  return std::chrono::milliseconds(*value * unit);
}

// Only the variables of the mode in force are read.
ModeConfig mode_config(const EnvLookup& env, Mode mode) {
  if (mode == Mode::Normal) return NormalModeConfig{text_with_default(env, env::kUsersDb)};
  VordModeConfig vord{text_with_default(env, env::kCredentialsDb), std::nullopt};
  // Without a container id the container stays unset and its database and cache settings are not
  // looked at. When it is set, its id is never empty.
  if (auto id = optional_text(env, env::kContainerId))
    vord.container = VordContainer{*id, text_with_default(env, env::kContainersDb),
                                   text_with_default(env, env::kContractCache)};
  return vord;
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
  // The authority is cut off before looking for '@', so one in the path or query is not mistaken
  // for user-info.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto info = authority.substr(0, at);
  auto colon = info.find(':');
  // Text starting with a colon names no user. A colon alone is enough to count as a password, so
  // "ann:" has one even though it is empty.
  return UrlUser{colon != 0 && !info.empty(), colon != std::string_view::npos};
}

std::string fmt_credential(std::string_view credential) {
  return "credential " + std::string(credential);
}

// The password of a setting: its file when set, else systemd's credential of
// that name when the service was given one, else none.
ConfigResult<std::optional<std::string>> password_from(const EnvLookup& env, const EnvVariable& file_setting,
                                                       std::string_view credential) {
  // A file the operator set is final: if it cannot be read the error is returned, with no falling
  // back to the credential.
  if (auto path = optional_text(env, file_setting)) {
    auto password = read_password_file(file_setting.name, *path);
    if (!password) return std::unexpected(password.error());
    return std::optional<std::string>(std::move(*password));
  }
  auto directory = utf8_value(env, kCredentialsDirectory);
  if (!directory || directory->empty()) return std::optional<std::string>();
  const auto path = std::filesystem::path(*directory) / credential;
  std::error_code ec;
  // A credential that was not provided means no password, not an error. The error_code form keeps
  // a failed lookup from throwing; it also ends here as no password.
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  auto password = read_password_file(fmt_credential(credential), path.string());
  if (!password) return std::unexpected(password.error());
  return std::optional<std::string>(std::move(*password));
}

ConfigResult<MqttAccess> read_mqtt_access(const EnvLookup& env) {
  MqttAccess a;
  a.username = optional_text(env, env::kMqttUsername);
  // The password is looked up only once a user name is known, so a systemd credential without a
  // user name is ignored, while an explicit password file without one is an error.
  if (a.username) {
    auto password = password_from(env, env::kMqttPasswordFile, kMqttPasswordCredential);
    if (!password) return std::unexpected(password.error());
    a.password = std::move(*password);
  } else if (optional_text(env, env::kMqttPasswordFile)) {
    // MQTT has no password without a user name.
    return std::unexpected(ConfigError{std::string(env::kMqttPasswordFile.name) + " needs " +
                                       std::string(env::kMqttUsername.name)});
  }
  const auto tls = text_with_default(env, env::kMqttTls);
  if (tls == "true") {
    a.tls = true;
  } else if (tls != "false" && !tls.empty()) {
    // An empty value passes as "false" because text_with_default hands it on as it is. The
    // comparison is exact, so "True" or "1" is refused.
    return std::unexpected(ConfigError{std::string(env::kMqttTls.name) + " must be true or false"});
  }
  a.ca_file = optional_text(env, env::kMqttCaFile);
  a.cert_file = optional_text(env, env::kMqttCertFile);
  a.key_file = optional_text(env, env::kMqttKeyFile);
  // A TLS file without TLS would leave the operator believing the link is protected.
  for (const auto* v : {&env::kMqttCaFile, &env::kMqttCertFile, &env::kMqttKeyFile}) {
    if (!a.tls && optional_text(env, *v))
      return std::unexpected(ConfigError{std::string(v->name) + " is set but " + std::string(env::kMqttTls.name) +
                                         " is not true"});
  }
  // A client certificate is of no use without its private key, nor the key without it, so both are
  // set or neither.
  if (a.cert_file.has_value() != a.key_file.has_value())
    return std::unexpected(ConfigError{std::string(env::kMqttCertFile.name) + " and " +
                                       std::string(env::kMqttKeyFile.name) + " go together"});
  return a;
}

ConfigResult<CouchDbAccess> read_couchdb_access(const EnvLookup& env, std::string_view url) {
  CouchDbAccess a;
  a.ca_file = optional_text(env, env::kCouchDbCaFile);
  const auto user = url_user(url);
  // These refusals concern only the file setting, which someone wrote on purpose. A systemd
  // credential that does not fit the URL is passed over silently below.
  if (optional_text(env, env::kCouchDbPasswordFile)) {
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
  // Opening a directory for reading can succeed on POSIX systems and fail only at the read, so it
  // is caught here, where the message can give the cause.
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path + ": Is a directory"});
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved first, since building the message strings may change it.
    const int error = errno;
    return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path + ": " +
                                       (error != 0 ? std::strerror(error) : "unreadable")});
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ConfigError{std::string(setting) + ": cannot read " + path});
  // Just one line ending is dropped, the one editors and echo add. Other white space belongs to
  // the password: "pw \n" gives "pw " and "pw\n\n" gives "pw\n".
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  // Checked after the line ending is gone, so a file holding a single newline is refused too.
  if (text.empty()) return std::unexpected(ConfigError{std::string(setting) + ": " + path + " holds no password"});
  return text;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Reads plain decimal digits with at most one leading '+'; spaces, a minus sign, a lone '+' and
// empty text give nothing. Leading zeros are accepted. `max` must be at least 9, or the
// subtraction in the overflow test would wrap.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps even when max is the largest 64-bit
    // number. With max 255, "256" stops at its last digit because 25 > (255 - 6) / 10 = 24, while
    // "255" passes because 25 is not above 25.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ConfigResult<Mode> parse_mode(std::string_view text) {
  if (text == "normal") return Mode::Normal;
  if (text == "vord") return Mode::Vord;
  return std::unexpected(ConfigError{"unknown " + std::string(env::kMode.name) + ": " + std::string(text) +
                                     " (expected 'normal' or 'vord')"});
}

std::string_view mode_name(Mode mode) { return mode == Mode::Normal ? "normal" : "vord"; }

namespace {
// Readers at a site usually all keep the default client id (each has its own
// broker); their host names tell them apart in the trail without anyone
// naming them. A client id someone chose is the better name.
std::string default_reader_name(std::string_view mqtt_client_id) {
  // Only the text is compared, so a client id explicitly set to the default is also replaced by
  // the host name.
  if (mqtt_client_id != env::kMqttClientId.fallback) return std::string(mqtt_client_id);
  // The buffer starts zeroed and gethostname is given one byte less, so even a cut-off name ends
  // in a zero.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string(mqtt_client_id);
  std::string name(host);
  if (!support::is_valid_utf8(name)) return std::string(mqtt_client_id);
  return name;
}

ConfigResult<std::optional<TrailConfig>> trail_config(const EnvLookup& env, std::string_view mqtt_client_id) {
  auto db = optional_text(env, env::kTrailDb);
  auto reader = optional_text(env, env::kReaderName);
  auto spool = text_with_default(env, env::kTrailSpool);
  // The spool limit is checked even when the trail is off, so a bad number stops start-up either
  // way; the spool path is checked only when a trail database is set.
  auto spool_max = number_with_default<std::uint64_t>(env, env::kTrailSpoolMax);
  if (!spool_max) return std::unexpected(spool_max.error());
  if (*spool_max == 0) return std::unexpected(ConfigError{std::string(env::kTrailSpoolMax.name) + " must be above 0"});
  if (!db) return std::optional<TrailConfig>{};
  if (spool.empty()) return std::unexpected(ConfigError{std::string(env::kTrailSpool.name) + " must not be empty"});
  return std::optional<TrailConfig>{TrailConfig{*db, reader ? *reader : default_reader_name(mqtt_client_id), spool, *spool_max}};
}
}  // namespace

namespace {
constexpr std::array<const EnvVariable*, 2> kPasswordFileSettings{&env::kMqttPasswordFile, &env::kCouchDbPasswordFile};

bool readable_by_others(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the mode is that of the target: 0640 counts as readable by
  // others, 0600 does not. A file that cannot be examined gives false; read_password_file is what
  // reports it.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}
}  // namespace

// Returns the names of the settings, not the paths, in the order of the table above; files found
// through systemd's credentials are not looked at.
std::vector<std::string> loosely_kept_password_files(const EnvLookup& env) {
  std::vector<std::string> settings;
  for (const EnvVariable* variable : kPasswordFileSettings) {
    auto path = optional_text(env, *variable);
    if (path && readable_by_others(*path)) settings.emplace_back(variable->name);
  }
  return settings;
}

void warn_about_password_files(const EnvLookup& env) {
  for (const EnvVariable* variable : kPasswordFileSettings) {
    auto path = optional_text(env, *variable);
    if (!path || !readable_by_others(*path)) continue;
    WLOG_WARN(log::kShellTarget, "password file readable by group or others; make it readable by the service only",
              {"setting", std::string(variable->name)}, {"path", *path});
  }
}

std::expected<Config, ConfigFailure> read_config(const EnvLookup& env) {
  Config c;
  // Holds `c` by reference, so each failure takes a copy of the filter as it stands at that
  // moment: the initial one if the filter itself did not parse, the operator's afterwards.
  auto fail = [&c](ConfigError error) { return std::unexpected(ConfigFailure{std::move(error), c.log_filter}); };

  auto filter = log_filter(env);
  if (!filter) return fail(filter.error());
  c.log_filter = std::move(*filter);

  c.serial_path = optional_text(env, env::kSerialPort);
  auto baud = serial_baud(env);
  if (!baud) return fail(baud.error());
  c.serial_baud = *baud;
  c.couchdb_url = text_with_default(env, env::kCouchDbUrl);
  c.couchdb_db = text_with_default(env, env::kCouchDbDb);
  c.mqtt_host = text_with_default(env, env::kMqttHost);
  auto port = number_with_default<std::uint16_t>(env, env::kMqttPort);
  if (!port) return fail(port.error());
  c.mqtt_port = *port;
  c.mqtt_client_id = text_with_default(env, env::kMqttClientId);
  auto retries = number_with_default<std::uint8_t>(env, env::kReadRetries);
  if (!retries) return fail(retries.error());
  c.read_retries = *retries;
  c.mode_text = text_with_default(env, env::kMode);
  c.templates_db = text_with_default(env, env::kTemplatesDb);
  // The mode's own databases are read only when the mode is known. Otherwise the error waits in
  // c.mode, and mode_text still holds what was written.
  if (auto mode = parse_mode(c.mode_text)) c.mode = mode_config(env, *mode);
  else c.mode = std::unexpected(mode.error());
  // Reconciling is on unless the trimmed value is exactly "false": " false " turns it off, while
  // "False", "0" and an empty value leave it on.
  c.reconcile_on_startup = trim_unicode_space(text_with_default(env, env::kReconcileOnStartup)) != "false";
  auto full_sync = period(env, env::kFullSyncInterval);
  if (!full_sync) return fail(full_sync.error());
  c.full_sync_interval = *full_sync;
  auto trail = trail_config(env, c.mqtt_client_id);
  if (!trail) return fail(trail.error());
  c.trail = std::move(*trail);
  auto mqtt_access = read_mqtt_access(env);
  if (!mqtt_access) return fail(mqtt_access.error());
  c.mqtt_access = std::move(*mqtt_access);
  // Takes the URL as already resolved, fallback included, because its user-info decides whether a
  // password is wanted.
  auto couchdb_access = read_couchdb_access(env, c.couchdb_url);
  if (!couchdb_access) return fail(couchdb_access.error());
  c.couchdb_access = std::move(*couchdb_access);
  return c;
}


}  // namespace whorlnode::app
