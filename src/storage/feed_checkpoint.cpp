/*
 * Keeps a feed position in one `_local` document, read and written over HTTP. The revision seen
 * last stays in `rev_`, shared by reads and writes, so a write can usually go out without a read
 * before it. When that revision proves stale, the write fetches the current one and tries again.
 */
#include "storage/feed_checkpoint.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "couchdb/doc_fields.hpp"
#include "support/encoding.hpp"

namespace whorlnode::storage {
namespace {

using couchdb::CouchDbError;
using couchdb::CouchResult;

CouchDbError undecodable(std::string_view why) {
  return CouchDbError::http_text("error decoding response body: " + std::string(why));
}

// A sequence as the feed wants it back: CouchDB's strings as they are,
// PouchDB Server's numbers in decimal.
std::optional<std::string> sequence_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

}  // namespace

// `url_` is built from `db_`, not from the parameter, which has been moved from by then; this
// relies on `db_` being declared first. The name is percent-encoded in the URL only, while the
// "_id" holds it as given.
FeedCheckpoint::FeedCheckpoint(couchdb::Database enrollment_db, std::string name)
    : db_(std::move(enrollment_db)),
      id_("_local/" + name),
      url_(couchdb::database_url(db_.base_url(), db_.name()) + "/_local/" + support::percent_encode(name)) {}

asio::awaitable<CouchResult<std::optional<std::string>>> FeedCheckpoint::fetch_rev_and_since() {
  auto response = co_await db_.send(couchdb::Method::Get, url_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 404) {
    // With no document there is no revision to name, so the next write creates it.
    rev_.reset();
    co_return std::optional<std::string>();
  }
  if (response->status != 200) co_return std::unexpected(CouchDbError::unexpected(*response));
  auto body = response->readable_body();
  if (!body) co_return std::unexpected(CouchDbError::http(body.error()));
  auto parsed = couchdb::fields::parse_body(*body, /*strict=*/false);
  if (!parsed) co_return std::unexpected(undecodable(parsed.error()));
  if (!parsed->is_object()) co_return std::unexpected(undecodable("expected a JSON object"));
  auto rev = parsed->find("_rev");
  rev_ = rev != parsed->end() && rev->is_string() ? std::optional(rev->get<std::string>()) : std::nullopt;
  auto since = parsed->find("since");
  // The revision is kept even when no position is stored, so a later write can still replace this
  // document.
  if (since == parsed->end()) co_return std::optional<std::string>();
  auto text = sequence_text(*since);
  // A position that cannot be read is an error, never "from the start" or
  // "from now": either would silently replay or skip the fleet's changes.
  if (!text) co_return std::unexpected(undecodable("`since` is neither a string nor an integer"));
  co_return text;
}

asio::awaitable<CouchResult<std::optional<std::string>>> FeedCheckpoint::read() {
  co_return co_await fetch_rev_and_since();
}

// The caller's position wins a conflict: the fetch after a 409 serves only to refresh `rev_`, and
// the position it returns is dropped.
asio::awaitable<CouchResult<void>> FeedCheckpoint::write(std::string since) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    nlohmann::json doc = {{"_id", id_}, {"since", since}};
    if (rev_) doc["_rev"] = *rev_;
    auto response = co_await db_.send(couchdb::Method::Put, url_, doc.dump());
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->status == 201 || response->status == 202 || response->status == 200) {
      auto parsed = couchdb::fields::parse_body(response->body_or_empty(), /*strict=*/false);
      if (parsed && parsed->is_object()) {
        auto rev = parsed->find("rev");
        // The answer to a write names the revision "rev", without the underscore. If it cannot be
        // read, the old one stays, and the next write recovers through the 409 path.
        if (rev != parsed->end() && rev->is_string()) rev_ = rev->get<std::string>();
      }
      co_return CouchResult<void>{};
    }
    // A second conflict is returned as an error, so the loop never runs out by itself.
    if (response->status != 409 || attempt == 1) co_return std::unexpected(CouchDbError::unexpected(*response));
    auto fetched = co_await fetch_rev_and_since();
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  co_return CouchResult<void>{};
}

}  // namespace whorlnode::storage
