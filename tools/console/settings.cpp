/*
 * Turns the arguments and environment into a Serve, Passwd or ShowHelp command, or into an error
 * text. gather first splits the arguments into options and plain words; Lookup then answers for an
 * option from the command line, the console's own variable or the service's, in that order. A
 * value carries the name of its source, so an error can point at what the user really set. Secret
 * files are found by secret_path, and a check that depends on another setting runs after that
 * setting is known. Outside the process, this code only reads the file system.
 */
#include "console/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "app/config.hpp"

namespace whorlnode::console {
namespace {

namespace env = app::env;

// One setting: its option, its own variable (WHORLNODE_CONSOLE_ + NAME), and
// the service's variable where the service has the same setting.
struct Setting {
  // Also the key under which gather stores the value. It views a literal, so the key stays valid
  // for as long as the program runs.
  std::string_view option;
  std::string_view variable;
  // Empty when the service has no such setting; Lookup then skips it.
  std::string_view service_variable;
  // A flag takes no value on the command line and is stored as "true". Through a variable its text
  // is checked by the parser instead.
  bool flag = false;
};

// Both gather and Lookup search this table, so a serving option must have a row here to be
// accepted and to gain a variable. The --role option of passwd has no row and is handled in
// gather.
constexpr Setting kSettings[] = {
    {"--listen", "WHORLNODE_CONSOLE_LISTEN", {}},
    {"--users", "WHORLNODE_CONSOLE_USERS", {}},
    {"--tls-cert", "WHORLNODE_CONSOLE_TLS_CERT", {}},
    {"--tls-key", "WHORLNODE_CONSOLE_TLS_KEY", {}},
    {"--web", "WHORLNODE_CONSOLE_WEB", {}},
    {"--host", "WHORLNODE_CONSOLE_HOST", env::kMqttHost.name},
    {"--port", "WHORLNODE_CONSOLE_PORT", env::kMqttPort.name},
    {"--username", "WHORLNODE_CONSOLE_USERNAME", env::kMqttUsername.name},
    {"--password-file", "WHORLNODE_CONSOLE_PASSWORD_FILE", env::kMqttPasswordFile.name},
    {"--tls", "WHORLNODE_CONSOLE_TLS", env::kMqttTls.name, true},
    {"--cafile", "WHORLNODE_CONSOLE_CAFILE", env::kMqttCaFile.name},
    {"--cert", "WHORLNODE_CONSOLE_CERT", env::kMqttCertFile.name},
    {"--key", "WHORLNODE_CONSOLE_KEY", env::kMqttKeyFile.name},
    {"--prefix", "WHORLNODE_CONSOLE_PREFIX", {}},
    {"--door", "WHORLNODE_CONSOLE_DOOR", {}},
    {"--couchdb", "WHORLNODE_CONSOLE_COUCHDB", env::kCouchDbUrl.name},
    {"--couchdb-password-file", "WHORLNODE_CONSOLE_COUCHDB_PASSWORD_FILE", env::kCouchDbPasswordFile.name},
    {"--trail-db", "WHORLNODE_CONSOLE_TRAIL_DB", env::kTrailDb.name},
    {"--couchdb-ca-file", "WHORLNODE_CONSOLE_COUCHDB_CA_FILE", env::kCouchDbCaFile.name},
};

constexpr std::string_view kDefaultUsersFile = "/etc/whorlnode/console-users";
constexpr std::string_view kTlsKeyCredential = "console-tls-key";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A value and where it came from, for the error that names it.
struct Value {
  // For a setting that names a file, this is the path and not the file's content.
  std::string text;
  std::string source;
};

class Lookup {
 public:
  // Keeps a reference to env, so the Env must outlive the Lookup; the given options are moved in
  // and owned.
  Lookup(std::map<std::string_view, std::string> given, const Env& env) : given_(std::move(given)), env_(env) {}

  std::optional<Value> operator()(std::string_view option) const {
    const Setting* setting = nullptr;
    for (const auto& s : kSettings)
      if (s.option == option) setting = &s;
    // The command line wins over both variables, and the option itself becomes the source named in
    // errors.
    if (auto it = given_.find(option); it != given_.end()) return Value{it->second, std::string(option)};
    if (!setting) return std::nullopt;
    for (auto name : {setting->variable, setting->service_variable}) {
      if (name.empty()) continue;
      auto v = env_(name);
      // A variable set to an empty text counts as unset. With WHORLNODE_CONSOLE_HOST empty, the
      // search goes on to the service's host variable, and if that is empty too the default stays.
      if (v && !v->empty()) return Value{*v, std::string(name)};
    }
    return std::nullopt;
  }

 private:
  std::map<std::string_view, std::string> given_;
  const Env& env_;
};

// The lowest port allowed is the caller's choice: 0 for listening, where it means any free port,
// and 1 for the broker, which has to be a real port.
std::optional<std::uint16_t> port_number(std::string_view text, std::uint16_t low) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: from_chars stops at the first other character, so "80x" leaves
  // end short of the text's end. "70000" parses but is above 65535, and a number too large for
  // unsigned sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < low || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A secret in a file: its bytes with one trailing line end dropped. The
// error names the file, never what it holds.
std::expected<std::string, std::string> read_secret(const std::string& source, const std::string& path) {
  std::error_code ec;
  // Opening a folder for reading can succeed on Linux and then yield no bytes, which would be
  // reported as an empty password instead of a wrong path.
  if (std::filesystem::is_directory(path, ec)) return fail(source + ": cannot read " + path + ": Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(source + ": cannot read " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with("\r\n")) {
    // The two-byte ending is tested first because it also ends in '\n'; the other branch would
    // leave a '\r' in the password. Only one line end goes, so "abc\n\n" becomes "abc\n".
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (text.empty()) return fail(source + ": " + path + " holds no password");
  return text;
}

// Mode 0640 has the group read bit and counts as loose, 0600 does not. A file that stat cannot
// reach gives false, so this is no test of existence.
bool loosely_kept(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// A secret from its setting's file, else from systemd's credential of that name.
std::expected<std::optional<std::pair<std::string, std::string>>, std::string> secret_path(
    const std::optional<Value>& setting, const Env& env, std::string_view credential) {
  // The pair is the source for messages, then the path. An explicit setting is taken without
  // looking at the file, so a wrong path fails when the file is opened and never falls back to the
  // credential.
  if (setting) return std::optional(std::pair{setting->source, setting->text});
  auto directory = env(app::kCredentialsDirectory);
  if (!directory || directory->empty()) return std::nullopt;
  const auto path = std::filesystem::path(*directory) / credential;
  std::error_code ec;
  // A credential that is not there is no error here; the caller decides whether the secret was
  // required.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return std::optional(std::pair{"credential " + std::string(credential), path.string()});
}

// The warning for a secret file that group or others can read, when it is so.
void warn_if_loosely_kept(std::vector<std::string>& warnings, const std::string& source, const std::string& path) {
  if (loosely_kept(path)) warnings.push_back(source + ": " + path + " is readable by group or others");
}

// A password from its setting's file or systemd's credential, with the
// warning for a file others can read; none when neither is there.
std::expected<std::optional<std::string>, std::string> read_password(const std::optional<Value>& setting,
                                                                     const Env& env, std::string_view credential,
                                                                     std::vector<std::string>& warnings) {
  auto path = secret_path(setting, env, credential);
  if (!path) return std::unexpected(path.error());
  // Two layers are unpacked: the expected holds an error or an optional, and the optional is empty
  // when no file was named and no credential exists. That is passed on as "no password", not as a
  // failure.
  if (!*path) return std::nullopt;
  const auto& [source, file] = **path;
  auto password = read_secret(source, file);
  if (!password) return std::unexpected(password.error());
  warn_if_loosely_kept(warnings, source, file);
  return std::optional(std::move(*password));
}

struct UrlUser {
  bool user = false;
  bool password = false;
};

UrlUser url_user(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto authority = url.substr(scheme + 3);
  // The path, query and fragment are cut off first, so an '@' in them is not taken for the end of
  // a user name.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto info = authority.substr(0, at);
  auto colon = info.find(':');
  return {!info.empty() && colon != 0, colon != std::string_view::npos};
}

// In MQTT '/' separates levels, '+' and '#' are wildcards, and a topic may not hold a null
// character.
bool one_topic_level(std::string_view text) {
  return !text.empty() && text.find_first_of("/+#") == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Tries the folder beside the program, then the one in a source tree whose build folder lies next
// to tools. When neither exists the first is returned anyway, so the result may name a folder that
// is not there.
std::filesystem::path default_web_dir(const std::filesystem::path& program_dir) {
  std::error_code ec;
  for (const auto& candidate : {program_dir / "console-web", program_dir / ".." / "tools" / "console" / "web"})
    if (std::filesystem::is_directory(candidate, ec)) return candidate.lexically_normal();
  return program_dir / "console-web";
}

// Options go into the returned map, other arguments into words in their order. With passwd set,
// only --users and --role are accepted; otherwise the whole table is, and --role is unknown.
std::expected<std::map<std::string_view, std::string>, std::string> gather(std::span<const std::string> args,
                                                                           std::vector<std::string>& words,
                                                                           bool& help, bool passwd) {
  std::map<std::string_view, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after --help, so a mistake elsewhere in the arguments is still reported
      // instead of the help.
      help = true;
      continue;
    }
    // A single dash does not make an option: "-x" lands in words, and the caller judges it there.
    if (!a.starts_with("--")) {
      words.emplace_back(a);
      continue;
    }
    auto eq = a.find('=');
    // Without '=', eq is npos and substr yields the whole argument. In "--web=a=b" the name is
    // "--web" and the value "a=b".
    auto name = a.substr(0, eq);
    const Setting* setting = nullptr;
    for (const auto& s : kSettings)
      if (s.option == name) setting = &s;
    static constexpr std::string_view kRole = "--role";
    const bool role = passwd && name == kRole;
    const bool users = name == "--users";
    if ((passwd && !role && !users) || (!passwd && !setting) ) return fail("unknown option '" + std::string(name) + "'");
    // setting is null only for --role here, as the check above has turned away unknown names and
    // --users has a row in the table.
    const std::string_view key = role ? kRole : setting->option;
    // Both spellings share one key, so "--users=a --users b" is caught as well.
    if (given.contains(key)) return fail(std::string(key) + " given twice");
    if (setting && setting->flag) {
      if (eq != std::string_view::npos) return fail(std::string(key) + " takes no value");
      given.emplace(key, "true");
      continue;
    }
    if (eq != std::string_view::npos) {
      given.emplace(key, std::string(a.substr(eq + 1)));
    } else {
      if (i + 1 >= args.size()) return fail(std::string(key) + " needs a value");
      // Moving i on keeps the value from being read again as an argument of its own. It is taken
      // as it is, even when it starts with "--".
      given.emplace(key, args[++i]);
    }
    // Catches "--web=" and an empty separate argument alike. An empty variable is treated
    // differently: Lookup passes over it.
    if (given[key].empty()) return fail(std::string(key) + " must not be empty");
  }
  return given;
}

std::expected<ConsoleCommand, std::string> parse_passwd(std::span<const std::string> args, const Env& env) {
  std::vector<std::string> words;
  bool help = false;
  auto given = gather(args, words, help, true);
  if (!given) return std::unexpected(given.error());
  if (help) return ShowHelp{};
  if (words.size() != 1) return fail("passwd needs one user name");
  Passwd p;
  p.user = words[0];
  if (!valid_user_name(p.user)) return fail("the user name must not be empty nor hold ':' or a control character");
  // The role is read here because the map is moved into the Lookup below. Without --role, p.role
  // stays empty.
  if (auto it = given->find("--role"); it != given->end()) {
    p.role = role_of_name(it->second);
    if (!p.role) return fail("--role must be operator or viewer");
  }
  Lookup lookup(std::move(*given), env);
  // Only --users goes through Lookup, so WHORLNODE_CONSOLE_USERS names the file for passwd just as
  // it does for serving.
  p.users_file = lookup("--users") ? lookup("--users")->text : std::string(kDefaultUsersFile);
  return p;
}

}  // namespace

std::string console_usage_text() {
  return "usage: whorlnode-console [OPTIONS]          serve the site's web console\n"
         "       whorlnode-console passwd USER [--role operator|viewer] [--users FILE]\n"
         "                                             set USER's password (asked twice, or one line on stdin);\n"
         "                                             a new user is a viewer unless --role says otherwise\n"
         "options (each also WHORLNODE_CONSOLE_<NAME>, e.g. WHORLNODE_CONSOLE_LISTEN):\n"
         "  --listen HOST:PORT          where the page is served (127.0.0.1:8480)\n"
         "  --users FILE                the accounts (/etc/whorlnode/console-users)\n"
         "  --tls-cert FILE --tls-key FILE\n"
         "                              serve HTTPS; the key also $CREDENTIALS_DIRECTORY/console-tls-key\n"
         "  --web DIR                   the page's files (console-web beside the program)\n"
         "  --host H --port P           the site's central broker (127.0.0.1:1883; WHORLNODE_MQTT_HOST/_PORT)\n"
         "  --username U --password-file F\n"
         "                              broker account; the password also $CREDENTIALS_DIRECTORY/mqtt-password\n"
         "  --tls [--cafile F] [--cert F --key F]\n"
         "                              TLS to the broker\n"
         "  --prefix LAYOUT             the site's layout on the broker (site/{door}/)\n"
         "  --door NAME                 the broker is this one door's own\n"
         "  --couchdb URL               the trail's CouchDB (http://127.0.0.1:5984; WHORLNODE_COUCHDB_URL)\n"
         "  --couchdb-password-file F   the password of the URL's user; also $CREDENTIALS_DIRECTORY/couchdb-password\n"
         "  --trail-db NAME             the trail's database (access_trail; WHORLNODE_TRAIL_DB)\n"
         "  --couchdb-ca-file F         CA certificate(s) for an https CouchDB\n"
         "  --help                      this text\n";
}

std::expected<ConsoleCommand, std::string> parse_console_command_line(std::span<const std::string> args,
                                                                      const Env& env,
                                                                      const std::filesystem::path& program_dir) {
  // passwd counts as the command only in first place; after an option it is a plain word and is
  // refused as unexpected.
  if (!args.empty() && args[0] == "passwd") return parse_passwd(args.subspan(1), env);
  std::vector<std::string> words;
  bool help = false;
  auto given = gather(args, words, help, false);
  if (!given) return std::unexpected(given.error());
  if (help) return ShowHelp{};
  if (!words.empty()) return fail("unexpected '" + words[0] + "'");
  const Lookup get(std::move(*given), env);

  Serve s;
  auto& server = s.server;
  auto& site = s.site;

  if (auto listen = get("--listen")) {
    std::string_view text = listen->text;
    // The last colon splits host from port, so "[::1]:8480" gives "[::1]" and 8480. The brackets
    // are then dropped, leaving "::1" as the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(listen->source + " must be HOST:PORT, e.g. 127.0.0.1:8480");
    auto host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    auto port = port_number(text.substr(colon + 1), 0);
    // The host is tested again because "[]:8480" is only empty once its brackets are gone.
    if (host.empty() || !port) return fail(listen->source + " must be HOST:PORT, e.g. 127.0.0.1:8480");
    server.listen_host = std::string(host);
    server.listen_port = *port;
  }
  server.users_file = get("--users") ? get("--users")->text : std::string(kDefaultUsersFile);

  auto cert = get("--tls-cert");
  auto key = get("--tls-key");
  // Only a key named by a setting is an error without a certificate. The credential is not looked
  // at until a certificate is set, so its presence alone does not turn HTTPS on.
  if (key && !cert) return fail(key->source + " needs --tls-cert");
  if (cert) {
    auto key_path = secret_path(key, env, kTlsKeyCredential);
    if (!key_path) return std::unexpected(key_path.error());
    if (!*key_path) return fail(cert->source + " needs --tls-key (or the credential " + std::string(kTlsKeyCredential) + ")");
    for (const auto& [source, path] : {std::pair{cert->source, cert->text}, **key_path}) {
      // Opened only to prove that both files can be read; what they hold is not checked here.
      std::ifstream in(path);
      if (!in) return fail(source + ": cannot read " + path + ": " + std::strerror(errno));
    }
    server.tls_cert = cert->text;
    server.tls_key = (*key_path)->second;
    warn_if_loosely_kept(s.warnings, (*key_path)->first, *server.tls_key);
  }

  if (auto web = get("--web")) {
    std::error_code ec;
    if (!std::filesystem::is_directory(web->text, ec)) return fail(web->source + ": " + web->text + " is not a folder");
    server.web_dir = web->text;
  } else {
    server.web_dir = default_web_dir(program_dir);
  }

  if (auto host = get("--host")) site.mqtt_host = host->text;
  if (auto port = get("--port")) {
    auto number = port_number(port->text, 1);
    if (!number) return fail(port->source + " must be a port number (1-65535)");
    site.mqtt_port = *number;
  }
  auto& security = site.mqtt_security;
  if (auto user = get("--username")) security.username = user->text;
  auto password_file = get("--password-file");
  // Username comes first, since a password file without one is refused. A username without any
  // password is allowed, and the credential is looked up only when there is a username.
  if (password_file && !security.username) return fail(password_file->source + " needs --username");
  if (security.username) {
    auto password = read_password(password_file, env, app::kMqttPasswordCredential, s.warnings);
    if (!password) return std::unexpected(password.error());
    security.password = std::move(*password);
  }
  if (auto tls = get("--tls")) {
    // The command line can only give "true" here; this check is for variables, where "1" or "yes"
    // is refused.
    if (tls->text != "true" && tls->text != "false") return fail(tls->source + " must be true or false");
    security.tls = tls->text == "true";
  }
  for (auto [option, field] : {std::pair{"--cafile", &security.ca_file}, std::pair{"--cert", &security.cert_file},
                               std::pair{"--key", &security.key_file}}) {
    auto v = get(option);
    if (!v) continue;
    // TLS must be settled before this loop. The test holds for variables too, so a CA file set in
    // the environment while TLS is off stops the start.
    if (!security.tls) return fail(v->source + " needs --tls");
    *field = v->text;
  }
  // A client certificate is of no use without its private key, so exactly one of the two is an
  // error.
  if (security.cert_file.has_value() != security.key_file.has_value()) return fail("--cert and --key go together");

  // Read before --prefix, whose check depends on it: with a single door the layout needs no
  // {door}, as there is no other door to tell apart.
  if (auto door = get("--door")) {
    if (!one_topic_level(door->text)) return fail(door->source + " must be one topic level (no '/', '+' or '#')");
    site.single_door = door->text;
  }
  if (auto prefix = get("--prefix")) {
    if (!site.single_door && prefix->text.find("{door}") == std::string::npos)
      return fail(prefix->source + " must hold {door}, where each door's name goes");
    site.layout = prefix->text;
  }

  if (auto url = get("--couchdb")) {
    if (!url->text.starts_with("http://") && !url->text.starts_with("https://"))
      return fail(url->source + " must be an http:// or https:// URL");
    site.couchdb_url = url->text;
  }
  // Looks at the URL in effect, be it given or the default. The default names no user, so a
  // CouchDB password file on its own is refused below.
  const auto user = url_user(site.couchdb_url);
  if (user.password)
    return fail("the CouchDB URL holds a password; put it in --couchdb-password-file (or the credential couchdb-password)");
  auto couch_password_file = get("--couchdb-password-file");
  if (couch_password_file && !user.user)
    return fail(couch_password_file->source + " needs a user in the CouchDB URL (http://USER@host:5984)");
  if (user.user) {
    // May come back empty without an error, when the URL names a user but no password file or
    // credential is found; couchdb_password then stays unset.
    auto password = read_password(couch_password_file, env, app::kCouchDbPasswordCredential, s.warnings);
    if (!password) return std::unexpected(password.error());
    site.couchdb_password = std::move(*password);
  }
  if (auto db = get("--trail-db")) site.trail_db = db->text;
  if (auto ca = get("--couchdb-ca-file")) site.couchdb_ca_file = ca->text;
  return s;
}

}  // namespace whorlnode::console
