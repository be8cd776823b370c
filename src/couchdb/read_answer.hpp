#pragma once
// What CouchDB's answer to a read means, decided in one place for every read:
// one document, "_all_docs" and "_find" batches, the changes feed, the
// container document. Each caller then only says what each kind means to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/http_client.hpp"

namespace whorlnode::couchdb {

// Which statuses carry the answer a read wants.
enum class Accept : std::uint8_t {
  // GET of one document: 200 is the document; a 404 about a missing or
  // deleted document answers "none".
  Document,
  // Any 2xx is the answer (queries, the changes feed, a document that must
  // exist); a 404 about a document is a refusal like any other status.
  AnySuccess,
};

struct ReadAnswer {
  enum class Kind : std::uint8_t {
    Body,             // the status the read wants, with a readable body
    MissingDocument,  // 404 about a missing or deleted document (Accept::Document only)
    MissingDatabase,  // 404 about the database itself, whatever the read
    Refused,          // any other status
    Unreadable,       // the wanted status arrived but its body could not be read in full
  };
  Kind kind = Kind::Refused;
  int status = 0;
  // Body: the answer. Otherwise the body as text for an error report, empty
  // when it could not be read.
  std::string_view body;
  std::optional<HttpError> body_error;  // Unreadable: why
};

// Whether a response is CouchDB's 404 for a database that does not exist (as
// opposed to a missing or deleted document).
bool names_a_missing_database(const HttpResponse& response);

// The answer's kind. `response` must outlive the result (its body is viewed).
ReadAnswer classify(const HttpResponse& response, Accept accept);

// The error a read of database `db` reports for an answer that is neither its
// body nor a missing document: MissingDatabase, UnexpectedStatus with the
// status and body text, or Http with the client's reason.
CouchDbError read_error(const ReadAnswer& answer, std::string_view db);

// A body that arrived but does not read as what the request expects.
template <class T>
std::expected<T, CouchDbError> decoded(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(CouchDbError::decode(std::move(read.error())));
  return std::move(*read);
}

}  // namespace whorlnode::couchdb
