#include "couchdb/read_answer.hpp"

#include "couchdb/doc_fields.hpp"

namespace whorlnode::couchdb {

bool names_a_missing_database(const HttpResponse& response) {
  if (response.status != 404) return false;
  auto parsed = fields::parse_body(response.body_or_empty(), /*strict=*/false);
  if (!parsed || !parsed->is_object()) return false;
  auto reason = fields::optional_string(*parsed, "reason");
  // A missing or deleted document says so; any other reason of a 404
  // ("no_db_file", "Database does not exist.") is about the database.
  return reason && *reason && **reason != "missing" && **reason != "deleted";
}

ReadAnswer classify(const HttpResponse& response, Accept accept) {
  ReadAnswer answer{ReadAnswer::Kind::Refused, response.status, response.body_or_empty(), std::nullopt};
  // Asked of every read, so a misnamed database reads the same whether one
  // document or a batch was asked for.
  if (names_a_missing_database(response)) {
    answer.kind = ReadAnswer::Kind::MissingDatabase;
    return answer;
  }
  const bool wanted = accept == Accept::Document ? response.status == 200 : response.success();
  if (!wanted) {
    if (accept == Accept::Document && response.status == 404) answer.kind = ReadAnswer::Kind::MissingDocument;
    return answer;
  }
  auto body = response.readable_body();
  if (!body) {
    answer.kind = ReadAnswer::Kind::Unreadable;
    answer.body_error = std::move(body.error());
    return answer;
  }
  answer.kind = ReadAnswer::Kind::Body;
  answer.body = *body;
  return answer;
}

CouchDbError read_error(const ReadAnswer& answer, std::string_view db) {
  switch (answer.kind) {
    case ReadAnswer::Kind::MissingDatabase: return CouchDbError::missing_database(std::string(db));
    case ReadAnswer::Kind::Unreadable:
      return CouchDbError::http(answer.body_error.value_or(HttpError{"response body unreadable"}));
    case ReadAnswer::Kind::Body:
    case ReadAnswer::Kind::MissingDocument:
    case ReadAnswer::Kind::Refused: break;
  }
  return CouchDbError::unexpected_status(answer.status, std::string(answer.body));
}

}  // namespace whorlnode::couchdb
