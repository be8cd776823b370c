/*
 * Answers one HTTP request with one reply: addresses under /api go to the JSON interface, the
 * others to files of the web folder. An API call passes its checks in a fixed order: content type
 * and origin if it changes something, then login and logout, then the session, then the role, and
 * only after these the routes that reach the site. Failures the site reports bring their own
 * status along, while an exception becomes a 500. Websockets enter through a method of their own,
 * which repeats the origin and session checks because they do not pass through the API's.
 */
#include "console/routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <span>

namespace whorlnode::console {
namespace {

using nlohmann::json;

constexpr std::size_t kDefaultTrailLimit = 50;
constexpr std::size_t kMaxTrailLimit = 500;

Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply error(int status, std::string message) { return json_reply(status, json{{"error", std::move(message)}}); }

Reply failure(const Failure& f) { return error(f.status, f.message); }

// Without Max-Age or Expires the browser drops the cookie when its session ends. HttpOnly keeps it
// from the page's scripts, and SameSite=Strict keeps it out of requests that other sites start.
std::string session_cookie(const std::string& token) {
  return std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; Secure; SameSite=Strict";
}

// The browser replaces a cookie only if name and path match, so Path must stay the same as in
// session_cookie.
std::string cleared_cookie() {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Parameters, spaces and case do not matter: "Application/JSON ; charset=utf-8" passes. An absent
// content type is an empty text and does not.
bool json_content(std::string_view content_type) {
  auto media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  return lower(media) == "application/json";
}

// Parses with exceptions off, so broken JSON gives none just as an array or a bare number does,
// and the routes answer 400 instead of running into the 500 of handle.
std::optional<json> json_body(const Request& request) {
  auto body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> string_member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using Query = std::map<std::string, std::string, std::less<>>;

// A repeated field keeps its last value that is not empty: "user=a&user=b&user=" gives b. One
// broken escape makes the whole query invalid, so that a filter is never silently left out.
std::optional<Query> parse_query(std::string_view query) {
  Query q;
  while (!query.empty()) {
    auto end = query.find('&');
    auto pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (pair.empty()) continue;
    // Without a '=' the whole pair is the key and its value is empty, so it is skipped like an
    // empty field.
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    // An empty field of a form means "any".
    if (value->empty()) continue;
    q.insert_or_assign(std::move(*key), std::move(*value));
  }
  return q;
}

std::optional<std::string> member(const Query& q, std::string_view name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

bool digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Checks form and ranges, not the length of the month: 2026-13-01 is refused, 2026-02-31 passes.
bool valid_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  if (!digits(day.substr(0, 4)) || !digits(day.substr(5, 2)) || !digits(day.substr(8, 2))) return false;
  const int month = (day[5] - '0') * 10 + (day[6] - '0');
  const int dom = (day[8] - '0') * 10 + (day[9] - '0');
  return month >= 1 && month <= 12 && dom >= 1 && dom <= 31;
}

// A UTC time as the trail writes it, or the start of it ("2026-12-16",
// "2026-12-16T10:00"): the day checked, the rest only for its characters.
bool valid_time(std::string_view text) {
  // The length is tested first because the substr and the look at text[10] below rely on it.
  if (text.size() < 10 || text.size() > 40 || !valid_day(text.substr(0, 10))) return false;
  if (text.size() > 10 && text[10] != 'T') return false;
  return std::ranges::all_of(text.substr(10), [](unsigned char c) {
    return std::isdigit(c) != 0 || c == 'T' || c == ':' || c == '.' || c == 'Z';
  });
}

std::expected<TrailFilter, Reply> trail_filter(const Query& q) {
  TrailFilter f;
  f.user = member(q, "user");
  f.door = member(q, "door");
  f.event = member(q, "event");
  f.from = member(q, "from");
  f.until = member(q, "until");
  // Holds pointers to the two fields of f, so both share one check. User, door and event go to the
  // site as they were given.
  for (auto [name, value] : {std::pair{"from", &f.from}, std::pair{"until", &f.until}}) {
    if (*value && !valid_time(**value))
      return std::unexpected(error(400, std::string(name) + " must be a UTC time such as 2026-12-16T10:00:00Z"));
  }
  return f;
}

// Empty segments in the middle are kept, but a trailing slash adds none: "a//b" gives "a", "",
// "b", while "a/" gives just "a".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> raw;
  while (!path.empty()) {
    auto end = path.find('/');
    raw.emplace_back(path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end + 1);
  }
  return raw;
}

// Also the list of what may be served: static_file finds nothing for a file whose extension is
// missing here, so a new kind of page file needs an entry.
const std::map<std::string, std::string, std::less<>> kContentTypes = {
    {".html", "text/html; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},       {".svg", "image/svg+xml"},
    {".png", "image/png"},                     {".ico", "image/x-icon"},
    {".json", "application/json"},
};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& security_headers() {
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return kHeaders;
}

// The host keeps its port, so the page's own port counts too. It is lowered because browsers send
// the Origin's host in lower case, while a Host header may be written in any case.
std::string own_origin(std::string_view host, bool tls) { return (tls ? "https://" : "http://") + lower(host); }

// Besides broken escapes a null byte is refused, whether written plainly or as "%00", because it
// would cut a path or name short in C functions.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // Both digits must be used up: for "%4g" from_chars succeeds with 4 but stops one character
      // early.
      if (ec != std::errc{} || end != text.data() + i + 3) return std::nullopt;
      c = static_cast<char>(value);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Decodes before splitting, so that "%2e%2e%2f" shows up as a ".." segment and is refused. After
// the segments come the extension and then the real location on disk; a path failing any of these
// gives none.
std::optional<std::pair<std::filesystem::path, std::string>> static_file(const std::filesystem::path& web_dir,
                                                                         std::string_view path) {
  auto decoded = percent_decode(path, false);
  if (!decoded) return std::nullopt;
  std::filesystem::path relative;
  for (const auto& segment : split_path(*decoded)) {
    // Skipping empty segments also drops the leading slash, so relative cannot become absolute; an
    // absolute path would replace base when the two are joined.
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string::npos) return std::nullopt;
    relative /= segment;
  }
  // Only the root gets index.html. The address of a subfolder has no known extension and ends at
  // the type check.
  if (relative.empty()) relative = "index.html";
  auto type = kContentTypes.find(lower(relative.extension().string()));
  if (type == kContentTypes.end()) return std::nullopt;
  std::error_code ec;
  const auto base = std::filesystem::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  // Links are followed first, so one that points out of the folder is caught here.
  const auto file = std::filesystem::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  auto [b, f] = std::ranges::mismatch(base, file);
  if (b != base.end() || f == file.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return std::pair{file, type->second};
}

Api::Api(Site& site, const Accounts& accounts, Sessions& sessions, LoginThrottle& throttle,
         std::filesystem::path web_dir, bool tls, std::function<void(const std::string&)> close_sockets)
    : site_(site),
      accounts_(accounts),
      sessions_(sessions),
      throttle_(throttle),
      web_dir_(std::move(web_dir)),
      tls_(tls),
      close_sockets_(std::move(close_sockets)) {}

// The slash in the "/api/" test keeps names such as /apix with the files.
Reply Api::handle(const Request& request) {
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  const auto query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  Reply reply;
  if (path == "/api" || path.starts_with("/api/")) {
    try {
      reply = api(request, path, query);
    } catch (const std::exception& e) {
      reply = error(500, std::string("the console failed: ") + e.what());
    }
    // Added after the try block, so that error replies carry it as well and no cache keeps what
    // one account was shown.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
  }
  if (request.method != "GET") return error(405, "only GET is answered here");
  return file(request, path);
}

// A refused path, a missing file and one that cannot be opened get the same 404, so the reply does
// not tell them apart.
Reply Api::file(const Request&, std::string_view path) {
  auto found = static_file(web_dir_, path);
  if (!found) return error(404, "no such page");
  std::ifstream in(found->first, std::ios::binary);
  if (!in) return error(404, "no such page");
  Reply r;
  r.content_type = found->second;
  r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// Browsers let any page open a websocket to any host, so the Origin is what tells this console's
// own page. Unlike in api, a request without one is refused. The token goes along with the account
// because logout closes sockets by token.
std::expected<Api::Upgrade, Reply> Api::websocket(const Request& request) {
  if (!request.origin || *request.origin != own_origin(request.host, tls_))
    return std::unexpected(error(403, "the page comes from another site"));
  auto token = cookie_value(request.cookie, kSessionCookie);
  auto account = token ? sessions_.find(*token) : std::nullopt;
  if (!account) return std::unexpected(error(403, "not logged in"));
  return Upgrade{*account, *token};
}

Reply Api::login(const Request& request) {
  auto body = json_body(request);
  auto user = body ? string_member(*body, "user") : std::nullopt;
  auto password = body ? string_member(*body, "password") : std::nullopt;
  if (!user || !password) return error(400, "send {\"user\": ..., \"password\": ...}");
  // Comes before the password check, so an address that is held back cannot go on trying. A
  // malformed body was answered above and does not count as a failed login.
  if (!throttle_.allowed(request.remote)) return error(429, "too many failed logins; wait a minute and try again");
  auto account = accounts_.check(*user, *password);
  if (!account) {
    throttle_.failed(request.remote);
    // Does not say which of the two was wrong, so user names cannot be found out by trying.
    return error(401, "wrong user name or password");
  }
  throttle_.succeeded(request.remote);
  auto reply = json_reply(200, json{{"user", account->name}, {"role", role_name(account->role)}});
  reply.headers.emplace_back("Set-Cookie", session_cookie(sessions_.open(*account)));
  return reply;
}

Reply Api::logout(const Request& request) {
  auto token = cookie_value(request.cookie, kSessionCookie);
  if (!token || !sessions_.find(*token)) return error(401, "not logged in");
  // The session ends before its sockets are closed, so a page that reconnects at once with the old
  // token is refused by websocket.
  sessions_.close(*token);
  close_sockets_(*token);
  Reply reply;
  reply.status = 204;
  // A 204 has no body, so there is no type to name.
  reply.content_type.clear();
  reply.headers.emplace_back("Set-Cookie", cleared_cookie());
  return reply;
}

Reply Api::api(const Request& request, std::string_view path, std::string_view query_text) {
  const std::string& method = request.method;
  // Other methods need no such check because no route accepts anything but GET, POST and DELETE. A
  // new route with another changing method must be added here, or it would skip the content type,
  // origin and role checks.
  const bool changes = method == "POST" || method == "DELETE";
  if (changes) {
    // A form or a script of another site cannot send this content type
    // without the browser asking first, nor hide its origin.
    if (!json_content(request.content_type)) return error(415, "send the request as application/json");
    // A missing Origin passes, since clients other than browsers often send none; the content type
    // is still required of them.
    if (request.origin && *request.origin != own_origin(request.host, tls_))
      return error(403, "the request comes from another site");
  }
  std::vector<std::string> parts;
  // Splits before decoding, the reverse of static_file, so an encoded slash stays inside its part:
  // "/api/doors/north/people/a%2Fb" names the user "a/b".
  for (const auto& raw : split_path(path.substr(1))) {
    auto part = percent_decode(raw, false);
    if (!part) return error(400, "the address holds a broken %-escape");
    parts.push_back(std::move(*part));
  }
  // parts[0] is "api".
  auto is = [&](std::initializer_list<std::string_view> want) {
    return parts.size() == want.size() + 1 && std::ranges::equal(std::span(parts).subspan(1), want);
  };
  auto method_not = [&](std::string_view allowed) { return error(405, "use " + std::string(allowed) + " here"); };
  // Login and logout come before the session check: the first has no session yet, and the second
  // looks its own up. Both are also open to viewers this way, as the role is tested only later.
  if (is({"login"})) return method == "POST" ? login(request) : method_not("POST");
  if (is({"logout"})) return method == "POST" ? logout(request) : method_not("POST");

  auto token = cookie_value(request.cookie, kSessionCookie);
  auto account = token ? sessions_.find(*token) : std::nullopt;
  if (!account) return error(401, "not logged in");
  // One test covers every changing route below, so none of them asks for the role itself.
  if (changes && account->role != Role::Operator) return error(403, "a viewer may look but not change anything");

  auto query = parse_query(query_text);
  if (!query) return error(400, "the query holds a broken %-escape");

  if (is({"me"})) {
    if (method != "GET") return method_not("GET");
    return json_reply(200, json{{"user", account->name}, {"role", role_name(account->role)}});
  }
  if (is({"doors"})) {
    if (method != "GET") return method_not("GET");
    auto doors = site_.doors();
    return json_reply(200, doors.is_object() ? doors : json{{"doors", doors}});
  }
  // With fewer parts, as in /api/doors/north, no branch fits and the request ends at the last 404.
  if (parts.size() >= 4 && parts[1] == "doors") {
    // The name is tested after decoding, since "a%2Fb" brings in a slash only then.
    const std::string& door = parts[2];
    // A door's name is one topic level on the bus; anything else names no door.
    if (door.empty() || door.find_first_of("/+#") != std::string::npos)
      return error(404, "no door is named '" + door + "'");
    if (parts.size() == 4 && parts[3] == "people") {
      if (method != "GET") return method_not("GET");
      auto people = site_.people(door);
      return people ? json_reply(200, *people) : failure(people.error());
    }
    if (parts.size() == 5 && parts[3] == "people") {
      if (method != "DELETE") return method_not("DELETE");
      // Reached by "people//", whose fifth part is empty. A DELETE on "people/" has four parts and
      // gets the 405 above, so a forgotten user name never reaches the site.
      if (parts[4].empty()) return error(404, "no user named");
      auto deleted = site_.delete_person(*account, door, parts[4]);
      return deleted ? json_reply(200, *deleted) : failure(deleted.error());
    }
    if (parts.size() == 4 && parts[3] == "delete-all") {
      if (method != "POST") return method_not("POST");
      auto body = json_body(request);
      auto confirm = body ? string_member(*body, "confirm") : std::nullopt;
      // The page asks for the door's name typed out; a request that skips
      // the page must have typed it as well.
      if (!confirm || *confirm != door)
        return error(400, "to delete everyone at " + door + ", confirm with the door's name");
      auto deleted = site_.delete_all(*account, door);
      return deleted ? json_reply(200, *deleted) : failure(deleted.error());
    }
    if (parts.size() == 4 && parts[3] == "enroll") {
      if (method != "POST") return method_not("POST");
      auto body = json_body(request);
      auto user = body ? string_member(*body, "user") : std::nullopt;
      if (!user || user->empty()) return error(400, "send {\"user\": ...} with the user to enroll");
      auto id = site_.enroll(*account, door, *user);
      // 202 because the reply carries the id of an enrollment under way, not its outcome.
      return id ? json_reply(202, json{{"enrollment", *id}}) : failure(id.error());
    }
    return error(404, "no such thing here");
  }
  if (is({"trail"}) || is({"trail.csv"})) {
    if (method != "GET") return method_not("GET");
    auto filter = trail_filter(*query);
    if (!filter) return filter.error();
    if (is({"trail.csv"})) {
      // Sent as the site reads it: a whole trail need not fit in memory.
      Reply r;
      r.content_type = "text/csv; charset=utf-8";
      r.headers.emplace_back("Content-Disposition", "attachment; filename=\"trail.csv\"");
      // Runs after api has returned, so it owns the filter instead of referring to it, and this
      // Api must live until the last write. The try block in handle no longer covers what happens
      // in here.
      r.stream = [this, filter = std::move(*filter)](const Reply::Writer& write) { return site_.trail_csv(filter, write); };
      return r;
    }
    std::size_t limit = kDefaultTrailLimit;
    if (auto text = member(*query, "limit")) {
      // The whole text must be a number: "50x" stops early and is refused, as are 0 and 501. An
      // empty "limit=" never gets here because parse_query drops it, so the default of 50 applies.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
      if (ec != std::errc{} || end != text->data() + text->size() || limit < 1 || limit > kMaxTrailLimit)
        return error(400, "limit must be a number from 1 to 500");
    }
    auto page = site_.trail_page(*filter, member(*query, "after"), limit);
    return page ? json_reply(200, *page) : failure(page.error());
  }
  if (is({"trail", "chart"})) {
    if (method != "GET") return method_not("GET");
    auto day = member(*query, "day");
    // The day is required, while a chart without a door is passed on as such for the site to
    // answer.
    if (!day || !valid_day(*day)) return error(400, "day must be a date such as 2026-12-16");
    auto chart = site_.trail_chart(*day, member(*query, "door"));
    return chart ? json_reply(200, *chart) : failure(chart.error());
  }
  return error(404, "no such thing here");
}

}  // namespace whorlnode::console
