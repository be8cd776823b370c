#pragma once
// `whorlnode-ctl trail`: reads the access trail straight from CouchDB (not
// through the service, which need not be running), newest first.

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace whorlnode::ctl {

struct TrailQuery {
  std::string couchdb_url;
  std::string db;
  std::optional<std::string> user;
  std::optional<std::string> reader;
  std::optional<std::string> since;  // events at or after this time
  std::optional<std::string> until;  // events before this time
  std::size_t limit = 50;
  bool json = false;
  // CouchDB access as the service has it: the user named in the URL, the
  // password in a file, the CA that signed an https CouchDB's certificate.
  std::optional<std::string> password_file;
  std::optional<std::string> ca_file;
};

// The environment the trail command reads its defaults from, the service's
// names: WHORLNODE_COUCHDB_URL, _TRAIL_DB, _COUCHDB_PASSWORD_FILE, _COUCHDB_CA_FILE.
struct TrailEnv {
  std::optional<std::string> url;
  std::optional<std::string> db;
  std::optional<std::string> password_file;
  std::optional<std::string> ca_file;
};

// Whether the URL carries a password in its user-info ("http://u:pw@host").
bool url_has_password(std::string_view url);
// Whether the URL names a user ("http://u@host", "http://u:pw@host").
bool url_has_user(std::string_view url);

// Whether the command line asks for `trail` (the first word that is neither
// an option nor an option's value).
bool asks_for_trail(std::span<const std::string> args);

// Settings the service reads are the defaults here (see TrailEnv). A usage
// mistake is said in one line.
std::expected<TrailQuery, std::string> parse_trail_command_line(std::span<const std::string> args,
                                                                const TrailEnv& env);
std::expected<TrailQuery, std::string> parse_trail_command_line(std::span<const std::string> args,
                                                                const std::optional<std::string>& env_url,
                                                                const std::optional<std::string>& env_db);

// The "_find" body: the index of the user or reader asked for, or of the time
// alone, sorted newest first.
nlohmann::json trail_find_query(const TrailQuery& query);

// One line per event: "2026-12-15T08:54:31.207Z  cabinet-7  identified  alice  slot 0".
std::string trail_line(const nlohmann::json& doc);

// Runs the query and prints; 0 on success, 2 when CouchDB cannot answer or
// the password file cannot be read. A password in the URL works, with a
// warning on `err`: the command line and the environment are visible to
// other users of the machine.
int run_trail(const TrailQuery& query, std::FILE* out, std::FILE* err);

}  // namespace whorlnode::ctl
