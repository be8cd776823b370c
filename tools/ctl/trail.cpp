#include "ctl/trail.hpp"

#include <charconv>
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

constexpr std::string_view kDefaultUrl = "http://127.0.0.1:5984";

// Options of the MQTT commands that take a value, so their values are not
// taken for the command word.
bool takes_value(std::string_view a) {
  return a == "--host" || a == "--port" || a == "--timeout" || a == "--badge" || a == "--contract" ||
         a == "--slot" || a == "--user" || a == "--level" || a == "--couchdb" || a == "--db" || a == "--reader" ||
         a == "--since" || a == "--until" || a == "--limit";
}

std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool asks_for_trail(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) {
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
  TrailQuery q;
  q.couchdb_url = env_url && !env_url->empty() ? *env_url : std::string(kDefaultUrl);
  if (env_db) q.db = *env_db;
  bool seen_command = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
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
    const std::string& v = args[++i];
    if (a == "--couchdb") q.couchdb_url = v;
    else if (a == "--db") q.db = v;
    else if (a == "--user") q.user = v;
    else if (a == "--reader") q.reader = v;
    else if (a == "--since") q.since = v;
    else if (a == "--until") q.until = v;
    else if (a == "--limit") {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n == 0 || n > 100000)
        return std::unexpected("--limit must be a whole number from 1 to 100000");
      q.limit = n;
    } else if (a == "--host" || a == "--port" || a == "--timeout") {
      continue;  // the MQTT options mean nothing here
    } else {
      return std::unexpected(fmt::format("unknown option {} for trail", a));
    }
  }
  if (q.db.empty()) return std::unexpected("no trail database: give --db or set WHORLNODE_TRAIL_DB");
  return q;
}

json trail_find_query(const TrailQuery& q) {
  json at = json::object();
  if (q.since) at["$gte"] = *q.since;
  if (q.until) at["$lt"] = *q.until;
  // The index is used only when the selector names its first field.
  if (at.empty()) at["$gt"] = nullptr;
  json selector = {{"type", "access"}, {"at", at}};
  json sort;
  std::string index;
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
  std::string line = fmt::format("{}  {}  {}", text_of(doc, "at"), text_of(doc, "reader"), text_of(doc, "event"));
  const std::string user = text_of(doc, "user_id");
  if (!user.empty()) line += "  " + user;
  if (doc.contains("position")) line += "  slot " + text_of(doc, "position");
  if (doc.contains("error")) line += "  " + text_of(doc, "error");
  if (doc.contains("reason")) line += " (" + text_of(doc, "reason") + ")";
  return line;
}

int run_trail(const TrailQuery& q, std::FILE* out, std::FILE* err) {
  auto client = couchdb::HttpClient::create(couchdb::default_pool(), std::chrono::seconds(30));
  if (!client) {
    std::fprintf(err, "whorlnode-ctl: %s\n", client.error().message().c_str());
    return 2;
  }
  couchdb::Database db(*client, q.couchdb_url, q.db);
  std::vector<json> docs;
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<couchdb::CouchResult<std::size_t>> {
    co_return co_await db.find_each(trail_find_query(q).dump(), [&docs](json& doc) { docs.push_back(std::move(doc)); });
  };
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
      std::fprintf(out, "%s\n", doc.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::fprintf(out, "%s\n", trail_line(doc).c_str());
    }
  }
  return 0;
}

}  // namespace whorlnode::ctl
