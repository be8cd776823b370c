#include "console/trail_reader.hpp"

#include <array>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ctl/render.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"

namespace whorlnode::console {
namespace {

using nlohmann::json;

constexpr std::size_t kCsvPage = 1000;

// The index a filter reads through, and the sort that makes CouchDB use it:
// an equality on its first field, "at" descending after it.
struct Plan {
  json selector;
  json sort;
  std::string index;
};

Plan plan_of(const TrailFilter& filter, const json& at, bool event_index) {
  Plan plan;
  // Only the fields of the index and the filter: the trail database holds
  // trail documents alone, and a field outside the index ("type") would make
  // PouchDB read the whole index range for every page rather than stop at
  // the page's end.
  plan.selector = json{{"at", at}};
  if (filter.user) plan.selector["user_id"] = *filter.user;
  if (filter.door) plan.selector["reader"] = *filter.door;
  if (filter.event) plan.selector["event"] = *filter.event;
  if (filter.user) {
    plan.sort = json::array({{{"user_id", "desc"}}, {{"at", "desc"}}});
    plan.index = "access-user-at";
  } else if (filter.door) {
    plan.sort = json::array({{{"reader", "desc"}}, {{"at", "desc"}}});
    plan.index = "access-reader-at";
  } else if (filter.event && event_index) {
    plan.sort = json::array({{{"event", "desc"}}, {{"at", "desc"}}});
    plan.index = "access-event-at";
  } else {
    plan.sort = json::array({{{"at", "desc"}}});
    plan.index = "access-at";
  }
  return plan;
}

const json& member(const json& doc, const char* key) {
  static const json missing;
  auto it = doc.find(key);
  return it == doc.end() ? missing : *it;
}

std::string text_of(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool valid_day(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (day[i] < '0' || day[i] > '9') return false;
  const int month = std::stoi(std::string(day.substr(5, 2)));
  const int mday = std::stoi(std::string(day.substr(8, 2)));
  return month >= 1 && month <= 12 && mday >= 1 && mday <= 31;
}

// The day after, as civil-calendar arithmetic (no time zone involved).
std::string next_day(std::string_view day) {
  int y = std::stoi(std::string(day.substr(0, 4)));
  int m = std::stoi(std::string(day.substr(5, 2)));
  int d = std::stoi(std::string(day.substr(8, 2)));
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int last = m == 2 && leap ? 29 : kDays[static_cast<std::size_t>(m - 1)];
  if (++d > last) {
    d = 1;
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The trail's times are UTC with milliseconds, 24 characters. Among such
// texts the last one before `at` is the millisecond before it, so "before
// at" can be asked as "at or before that": PouchDB reads a "$lt" bound of a
// descending query as inclusive and then drops the rows at the bound, which
// leaves a page short (or empty, when many rows share that instant) though
// more rows follow. CouchDB answers both forms alike.
std::optional<std::string> millisecond_before(std::string_view at) {
  if (at.size() != 24 || at[4] != '-' || at[7] != '-' || at[10] != 'T' || at[13] != ':' || at[16] != ':' ||
      at[19] != '.' || at[23] != 'Z')
    return std::nullopt;
  auto number = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (at[i] < '0' || at[i] > '9') return std::nullopt;
      v = v * 10 + (at[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
       sec = number(17, 2), ms = number(20, 3);
  if (!y || !mo || !d || !h || !mi || !sec || !ms) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  const auto t = std::chrono::sys_days(day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                 std::chrono::seconds(*sec) + std::chrono::milliseconds(*ms) - std::chrono::milliseconds(1);
  return ctl::utc_text_ms(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// "at" before `bound`, in the form both servers read alike.
void before(json& at, const std::string& bound) {
  if (auto last = millisecond_before(bound))
    at["$lte"] = *last;
  else
    at["$lt"] = bound;
}

Failure couch_failure(const std::string& why) { return Failure{502, "the trail cannot be read: " + why}; }

}  // namespace

std::string encode_cursor(const TrailCursor& cursor) {
  const std::string text = json::array({cursor.at, cursor.id}).dump();
  std::string out = support::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Safe in a query string as it is.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<TrailCursor> decode_cursor(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  auto bytes = support::base64_decode(b64);
  if (!bytes) return std::nullopt;
  auto parsed = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() || !(*parsed)[1].is_string())
    return std::nullopt;
  return TrailCursor{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()};
}

json trail_row(const json& doc) {
  auto pick = [&doc](const char* key) { return member(doc, key); };
  return json{{"id", pick("_id")},    {"at", pick("at")},         {"door", pick("reader")},
              {"event", pick("event")}, {"user", pick("user_id")}, {"slot", pick("position")},
              {"reason", pick("reason")}, {"error", pick("error")}, {"via", pick("via")},
              {"by", pick("by")}};
}

std::string csv_cell(std::string_view text) {
  std::string cell;
  // A spreadsheet runs a cell that starts like a formula; the quote mark
  // makes it text.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) cell = "'";
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_line(const json& row) {
  static constexpr std::array<const char*, 9> kColumns{"at", "door", "event", "user", "slot",
                                                       "reason", "error", "via", "by"};
  std::string line;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i) line += ',';
    line += csv_cell(text_of(member(row, kColumns[i])));
  }
  return line + "\r\n";
}

void TrailReader::prepare() {
  const std::string body = R"({"index":{"fields":["event","at"]},"ddoc":"access-event-at","name":"access-event-at","type":"json"})";
  auto made = couch_.request("POST", db_path(db_) + "/_index", body);
  // Without it (a CouchDB account that may not make indexes) the event
  // filter reads through the index by time and leaves out the other events.
  event_index_ = made && made->success();
}

Result<std::vector<json>> TrailReader::fetch(const TrailFilter& filter, const std::optional<TrailCursor>& cursor,
                                             std::size_t limit,
                                             const std::optional<std::vector<std::string>>& fields) const {
  std::vector<json> docs;
  auto run = [&](const json& at, const std::optional<std::string>& below_id, std::size_t want) -> std::optional<Failure> {
    Plan plan = plan_of(filter, at, event_index_);
    if (below_id) plan.selector["_id"] = json{{"$lt", *below_id}};
    json query{{"selector", plan.selector}, {"sort", plan.sort}, {"limit", want}, {"use_index", plan.index}};
    if (fields) {
      json list = json::array({"_id", "at"});
      for (const auto& f : *fields)
        if (f != "_id" && f != "at") list.push_back(f);
      query["fields"] = std::move(list);
    }
    auto found = couch_.find(db_, query);
    if (!found) return couch_failure(found.error());
    for (auto& doc : *found) docs.push_back(std::move(doc));
    return std::nullopt;
  };
  if (limit == 0) return docs;
  if (cursor) {
    // First what is left at the cursor's own instant: within one "at" the
    // index keeps its rows by id, newest-first reading goes down the ids.
    if (filter.until && cursor->at >= *filter.until) return docs;
    if (auto failed = run(json(cursor->at), cursor->id, limit)) return std::unexpected(*failed);
    if (docs.size() >= limit) return docs;
  }
  json at = json::object();
  if (filter.from) at["$gte"] = *filter.from;
  std::optional<std::string> upper = filter.until;
  if (cursor && (!upper || cursor->at < *upper)) upper = cursor->at;
  if (upper) before(at, *upper);
  // The index serves the query only when the selector names "at".
  if (at.empty()) at["$gt"] = nullptr;
  if (filter.from && upper && *upper <= *filter.from) return docs;
  if (auto failed = run(at, std::nullopt, limit - docs.size())) return std::unexpected(*failed);
  return docs;
}

Result<json> TrailReader::page(const TrailFilter& filter, const std::optional<std::string>& after,
                               std::size_t limit) const {
  if (limit < 1 || limit > 500) return std::unexpected(Failure{400, "a page holds 1 to 500 rows"});
  std::optional<TrailCursor> cursor;
  if (after && !after->empty()) {
    cursor = decode_cursor(*after);
    if (!cursor) return std::unexpected(Failure{400, "the page to continue from is not one this console gave"});
  }
  // One more than asked: whether there is a next page is known now, so the
  // last page says so rather than leading to an empty one.
  auto docs = fetch(filter, cursor, limit + 1, std::nullopt);
  if (!docs) return std::unexpected(docs.error());
  json rows = json::array();
  json next = nullptr;
  for (std::size_t i = 0; i < docs->size() && i < limit; ++i) rows.push_back(trail_row((*docs)[i]));
  if (docs->size() > limit) {
    const json& last = (*docs)[limit - 1];
    next = encode_cursor(TrailCursor{text_of(member(last, "at")), text_of(member(last, "_id"))});
  }
  return json{{"rows", std::move(rows)}, {"next", std::move(next)}};
}

Result<void> TrailReader::csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) const {
  // The first page is read before anything is written, so a CouchDB that
  // cannot answer gets an error answer rather than a file with a header only.
  auto docs = fetch(filter, std::nullopt, kCsvPage, std::nullopt);
  if (!docs) return std::unexpected(docs.error());
  if (!write(kCsvHeader)) return {};
  for (;;) {
    std::string chunk;
    for (const auto& doc : *docs) chunk += csv_line(trail_row(doc));
    if (!chunk.empty() && !write(chunk)) return {};
    if (docs->size() < kCsvPage) return {};
    const json& last = docs->back();
    docs = fetch(filter, TrailCursor{text_of(member(last, "at")), text_of(member(last, "_id"))}, kCsvPage,
                 std::nullopt);
    // Mid-file the answer has begun: the file ends where the trail stopped
    // answering, and the error is said the only way left.
    if (!docs) {
      write("# the trail stopped answering: " + docs.error().message + "\r\n");
      return {};
    }
  }
}

Result<json> TrailReader::chart(const std::string& day, const std::optional<std::string>& door) const {
  if (!valid_day(day)) return std::unexpected(Failure{400, fmt::format("'{}' is not a day (YYYY-MM-DD)", day)});
  TrailFilter filter;
  filter.door = door;
  filter.from = day + "T00:00:00.000Z";
  filter.until = next_day(day) + "T00:00:00.000Z";
  std::array<int, 24> identified{}, refused{};
  std::optional<TrailCursor> cursor;
  const std::vector<std::string> fields{"event"};
  for (;;) {
    auto docs = fetch(filter, cursor, kCsvPage, fields);
    if (!docs) return std::unexpected(docs.error());
    for (const auto& doc : *docs) {
      const std::string at = text_of(member(doc, "at"));
      const std::string event = text_of(member(doc, "event"));
      if (at.size() < 13) continue;
      const int hour = (at[11] - '0') * 10 + (at[12] - '0');
      if (hour < 0 || hour > 23) continue;
      if (event == "identified" || event == "verified") ++identified[static_cast<std::size_t>(hour)];
      else if (event == "refused" || event == "unidentified" || event == "verify-failed")
        ++refused[static_cast<std::size_t>(hour)];
    }
    if (docs->size() < kCsvPage) break;
    cursor = TrailCursor{text_of(member(docs->back(), "at")), text_of(member(docs->back(), "_id"))};
  }
  return json{{"day", day}, {"door", door ? json(*door) : json(nullptr)}, {"identified", identified},
              {"refused", refused}};
}

}  // namespace whorlnode::console
