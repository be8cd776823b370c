#pragma once
// How far this reader has read a changes feed, kept in a `_local` document of
// its own enrollment database: CouchDB's place for checkpoints, never
// replicated and never in `_all_docs` or a changes feed, so it travels with
// the reader's own records and nobody else's.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/database.hpp"

namespace whorlnode::storage {

class FeedCheckpoint {
 public:
  // `name` tells the feeds apart (the database followed is part of it, so a
  // position is never applied to another database's feed).
  FeedCheckpoint(couchdb::Database enrollment_db, std::string name);

  // The position last written, or none (a new reader, or a reset one).
  asio::awaitable<couchdb::CouchResult<std::optional<std::string>>> read();
  // Writes the position; a conflict (someone else wrote it) is resolved by
  // reading the revision and writing once more.
  asio::awaitable<couchdb::CouchResult<void>> write(std::string since);

  const std::string& doc_id() const { return id_; }

 private:
  asio::awaitable<couchdb::CouchResult<std::optional<std::string>>> fetch_rev_and_since();

  couchdb::Database db_;
  std::string id_;   // "_local/<name>"
  std::string url_;  // the document's URL ("/" of "_local/" kept as it is)
  std::optional<std::string> rev_;
};

}  // namespace whorlnode::storage
