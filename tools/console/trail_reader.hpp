#pragma once
// The access trail as the console reads it: pages newest first, the CSV of a
// whole filter, and a day's counts per hour. Pages follow each other by a
// cursor on ("at", "_id") rather than by an offset, so a page deep into a
// year of trail costs what the first one costs, and rows that share one
// instant are neither repeated nor skipped.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/couch.hpp"
#include "console/site.hpp"

namespace whorlnode::console {

// Where a page ended: the last row's time and id.
struct TrailCursor {
  std::string at;
  std::string id;
  bool operator==(const TrailCursor&) const = default;
};
std::string encode_cursor(const TrailCursor& cursor);
std::optional<TrailCursor> decode_cursor(std::string_view text);

// A trail document as a ROW of API.md: absent members null.
nlohmann::json trail_row(const nlohmann::json& doc);

inline constexpr std::string_view kCsvHeader = "at,door,event,user,slot,reason,error,via,by\r\n";
// One CSV line of a ROW (RFC 4180, CRLF), cells guarded against spreadsheet
// formulas.
std::string csv_line(const nlohmann::json& row);
std::string csv_cell(std::string_view text);

class TrailReader {
 public:
  TrailReader(const Couch& couch, std::string db) : couch_(couch), db_(std::move(db)) {}

  // The index by event the service does not make; a refusal (a CouchDB
  // that will not take it) leaves the event filter slower, not broken.
  void prepare();

  Result<nlohmann::json> page(const TrailFilter& filter, const std::optional<std::string>& after,
                              std::size_t limit) const;
  Result<void> csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) const;
  Result<nlohmann::json> chart(const std::string& day, const std::optional<std::string>& door) const;

  // Up to `limit` documents of the filter after `cursor`, newest first, with
  // only `fields` when given ("at" and "_id" always come along).
  Result<std::vector<nlohmann::json>> fetch(const TrailFilter& filter, const std::optional<TrailCursor>& cursor,
                                            std::size_t limit,
                                            const std::optional<std::vector<std::string>>& fields) const;

 private:
  const Couch& couch_;
  std::string db_;
  std::atomic<bool> event_index_{false};
};

}  // namespace whorlnode::console
