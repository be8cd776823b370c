/*
 * Turns the trail command line into a TrailQuery, the query into a CouchDB "_find" body, and the
 * documents found into printed lines. Parsing lays command-line values over the environment's
 * defaults and checks the combination only at the end. run_trail then sets the process's
 * connection defaults, creates the client and runs one coroutine to its end on the calling thread.
 * The documents are all collected before the first is printed, so a query that fails leaves
 * nothing on `out`.
 */
#include "ctl/trail.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "couchdb/database.hpp"
#include "couchdb/http_client.hpp"
#include "support/encoding.hpp"

namespace whorlnode::ctl {
namespace {

using nlohmann::json;

// Used when neither the environment nor --couchdb names a server.
constexpr std::string_view kDefaultUrl = "http://127.0.0.1:5984";

// Options of the MQTT commands that take a value, so their values are not
// taken for the command word.
bool takes_value(std::string_view a) {
  // Both the search for the command word and the parser rely on this list. In "--host trail
  // status" it makes "trail" a host name, not the command. The parser refuses an option missing
  // here before it reaches its own branch, so a new option with a value must be added in both
  // places.
  return a == "--host" || a == "--port" || a == "--timeout" || a == "--badge" || a == "--contract" ||
         a == "--slot" || a == "--user" || a == "--level" || a == "--couchdb" || a == "--db" || a == "--reader" ||
         a == "--since" || a == "--until" || a == "--limit" || a == "--password-file" || a == "--cafile" ||
         a == "--username" || a == "--cert" || a == "--key";
}

// The user-info of a URL: what stands before "@" in the authority.
std::optional<std::string_view> user_info(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // The last "@" divides, so a password may hold one itself: "u:p@ss@host" gives "u:p@ss".
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return url.substr(0, at);
}

// The password in a file, as the service reads it: its bytes with one
// trailing line end dropped. The error names where the path came from.
std::expected<std::string, std::string> read_password(std::string_view setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot read {}: {}", setting, path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  else if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return std::unexpected(fmt::format("{}: {} holds no password", setting, path));
  return text;
}

// A missing key gives an empty text; a value that is not a string is shown as JSON, so the number
// 0 becomes "0".
std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool url_has_password(std::string_view url) {
  auto info = user_info(url);
  // The colon alone decides: "u:@host" counts as carrying a password, though an empty one.
  return info && info->find(':') != std::string_view::npos;
}

bool url_has_user(std::string_view url) {
  auto info = user_info(url);
  // Without a colon the whole user-info is the name. ":pw@host" has a password but no user.
  return info && !info->substr(0, info->find(':')).empty();
}

bool asks_for_trail(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) {
      // Steps over the value too. The first word left decides: "--json trail" is true, "status
      // trail" is false.
      if (takes_value(a)) ++i;
      continue;
    }
    return a == "trail";
  }
  return false;
}

std::expected<TrailQuery, std::string> parse_trail_command_line(std::span<const std::string> args,
                                                                const std::optional<std::string>& env_url,
                                                                const std::optional<std::string>& env_db) {
  // This form knows only the URL and database defaults; the password and CA files can then come
  // only from the options.
  return parse_trail_command_line(args, TrailEnv{env_url, env_db, std::nullopt, std::nullopt});
}

std::expected<TrailQuery, std::string> parse_trail_command_line(std::span<const std::string> args,
                                                                const TrailEnv& env) {
  TrailQuery q;
  // Defaults first, so that options can overwrite them below. An empty variable counts as unset,
  // except for the database name, whose emptiness is caught after the loop.
  q.couchdb_url = env.url && !env.url->empty() ? *env.url : std::string(kDefaultUrl);
  if (env.db) q.db = *env.db;
  if (env.password_file && !env.password_file->empty()) q.password_file = *env.password_file;
  if (env.ca_file && !env.ca_file->empty()) q.ca_file = *env.ca_file;
  bool password_file_given = false;
  bool seen_command = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Only the first "trail" is the command; a second one falls through and is refused as an
    // unexpected word.
    if (a == "trail" && !seen_command) {
      seen_command = true;
      continue;
    }
    if (a == "--json") {
      q.json = true;
      continue;
    }
    if (!a.starts_with("--")) return std::unexpected(fmt::format("unexpected word '{}'", a));
    if (!takes_value(a)) return std::unexpected(fmt::format("unknown option {} for trail", a));
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", a));
    // The next word is taken whatever it looks like, even if it starts with "--". When an option
    // is repeated, the last value wins.
    const std::string& v = args[++i];
    if (a == "--couchdb") q.couchdb_url = v;
    else if (a == "--db") q.db = v;
    else if (a == "--password-file") {
      q.password_file = v;
      password_file_given = true;
    } else if (a == "--cafile") q.ca_file = v;
    else if (a == "--user") q.user = v;
    else if (a == "--reader") q.reader = v;
    else if (a == "--since") q.since = v;
    else if (a == "--until") q.until = v;
    else if (a == "--limit") {
      std::size_t n = 0;
      // The number must fill the whole value: "50x", "-1" and "+5" are refused, and so is a number
      // too large for size_t, which sets `ec`.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n == 0 || n > 100000)
        return std::unexpected("--limit must be a whole number from 1 to 100000");
      q.limit = n;
    } else if (a == "--host" || a == "--port" || a == "--timeout" || a == "--username" || a == "--cert" ||
               a == "--key") {
      continue;  // the MQTT options mean nothing here
    } else {
      return std::unexpected(fmt::format("unknown option {} for trail", a));
    }
  }
  // Checked after the loop, because --db may supply what the environment lacks.
  if (q.db.empty()) return std::unexpected("no trail database: give --db or set WHORLNODE_TRAIL_DB");
  // The user is the URL's, as for the service; a password file alone would
  // be sent for nobody.
  if (q.password_file && !url_has_user(q.couchdb_url))
    return std::unexpected(fmt::format("{} needs a user name in the CouchDB URL (http://user@host:5984)",
                                       password_file_given ? "--password-file" : "WHORLNODE_COUCHDB_PASSWORD_FILE"));
  // Only the option can leave an empty name here, as empty environment values were dropped above.
  if (q.ca_file && q.ca_file->empty()) return std::unexpected("--cafile needs a file");
  return q;
}

json trail_find_query(const TrailQuery& q) {
  // The range is half open: since 10:00 until 11:00 takes in an event at 10:00 but not one at
  // 11:00, so adjoining ranges share no event. The bounds are compared as strings, so they must be
  // written like the stored times to sort correctly.
  json at = json::object();
  if (q.since) at["$gte"] = *q.since;
  if (q.until) at["$lt"] = *q.until;
  // The index is used only when the selector names its first field.
  if (at.empty()) at["$gt"] = nullptr;
  json selector = {{"type", "access"}, {"at", at}};
  json sort;
  std::string index;
  // The user picks the index even when a reader is given as well; the reader then only filters
  // that user's events. The sort names the index's fields in order, all descending, since CouchDB
  // does not mix directions.
  if (q.user) {
    selector["user_id"] = *q.user;
    if (q.reader) selector["reader"] = *q.reader;
    sort = json::array({{{"user_id", "desc"}}, {{"at", "desc"}}});
    index = "access-user-at";
  } else if (q.reader) {
    selector["reader"] = *q.reader;
    sort = json::array({{{"reader", "desc"}}, {{"at", "desc"}}});
    index = "access-reader-at";
  } else {
    sort = json::array({{{"at", "desc"}}});
    index = "access-at";
  }
  return json{{"selector", selector}, {"sort", sort}, {"limit", q.limit}, {"use_index", index}};
}

std::string trail_line(const json& doc) {
  // Missing fields leave their column empty instead of failing. The slot is tested by presence and
  // not by value, so slot 0 is printed.
  std::string line = fmt::format("{}  {}  {}", text_of(doc, "at"), text_of(doc, "reader"), text_of(doc, "event"));
  const std::string user = text_of(doc, "user_id");
  if (!user.empty()) line += "  " + user;
  if (doc.contains("position")) line += "  slot " + text_of(doc, "position");
  if (doc.contains("error")) line += "  " + text_of(doc, "error");
  if (doc.contains("reason")) line += " (" + text_of(doc, "reason") + ")";
  return line;
}

int run_trail(const TrailQuery& q, std::FILE* out, std::FILE* err) {
  if (url_has_password(q.couchdb_url)) {
    std::fprintf(err,
                 "whorlnode-ctl: warning: the CouchDB URL holds a password, which other users of this machine can "
                 "see (process list, environment); keep it in a file: --password-file or "
                 "WHORLNODE_COUCHDB_PASSWORD_FILE\n");
  }
  // The CA file and password reach the client through these defaults and not as arguments, so they
  // are set before it is created.
  couchdb::ConnectionDefaults access{q.ca_file, std::nullopt};
  if (q.password_file) {
    auto password = read_password("--password-file", *q.password_file);
    if (!password) {
      std::fprintf(err, "whorlnode-ctl: %s\n", password.error().c_str());
      return 2;
    }
    access.password = std::move(*password);
  }
  couchdb::set_connection_defaults(std::move(access));
  auto client = couchdb::HttpClient::create(couchdb::default_pool(), std::chrono::seconds(30));
  if (!client) {
    std::fprintf(err, "whorlnode-ctl: %s\n", client.error().message().c_str());
    return 2;
  }
  couchdb::Database db(*client, q.couchdb_url, q.db);
  std::vector<json> docs;
  asio::io_context io;
  // The lambda is kept in a variable because the coroutine reads its captures through it; a
  // temporary would be gone before io.run() starts the work.
  auto task = [&]() -> asio::awaitable<couchdb::CouchResult<std::size_t>> {
    co_return co_await db.find_each(trail_find_query(q).dump(), [&docs](json& doc) { docs.push_back(std::move(doc)); });
  };
  // This only queues the coroutine. io.run() does the work on this thread and returns when it is
  // finished; calling get() first would block forever.
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  auto found = done.get();
  if (!found) {
    std::fprintf(err, "whorlnode-ctl: trail %s: %s\n", q.db.c_str(), found.error().message().c_str());
    return 2;
  }
  for (auto& doc : docs) {
    if (q.json) {
      doc.erase("_rev");
      // One document per line. Invalid UTF-8 is replaced, where the default handler would throw in
      // the middle of the output.
      std::fprintf(out, "%s\n", doc.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::fprintf(out, "%s\n", trail_line(doc).c_str());
    }
  }
  return 0;
}

}  // namespace whorlnode::ctl
