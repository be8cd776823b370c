#include "couchdb/database.hpp"

#include <fmt/format.h>

#include "couchdb/doc_fields.hpp"
#include "support/encoding.hpp"

namespace whorlnode::couchdb {

std::string database_url(std::string_view base_url, std::string_view db) {
  return support::trim_trailing_slashes(base_url) + "/" + std::string(db);
}

std::string document_url(std::string_view database_url, std::string_view id) {
  return std::string(database_url) + "/" + support::percent_encode(id);
}

std::string revision_query(std::string_view rev) { return "?rev=" + support::percent_encode(rev); }

Database::Database(std::shared_ptr<HttpClient> client, std::string_view base_url, std::string name)
    : client_(std::move(client)),
      base_url_(support::trim_trailing_slashes(base_url)),
      name_(std::move(name)),
      url_(database_url(base_url_, name_)) {}

asio::awaitable<CouchResult<HttpResponse>> Database::send(Method method, std::string url,
                                                          std::optional<std::string> body) const {
  auto result = co_await client_->request(method, std::move(url), std::move(body));
  if (!result) co_return std::unexpected(CouchDbError::http(std::move(result.error())));
  co_return std::move(*result);
}

asio::awaitable<CouchResult<void>> Database::ensure() const {
  auto response = co_await send(Method::Put, url_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 201 || response->status == 412) co_return CouchResult<void>{};
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

asio::awaitable<CouchResult<std::size_t>> Database::find_each(std::string query,
                                                             std::function<void(nlohmann::json&)> on_doc) const {
  auto response = co_await send(Method::Post, url_ + "/_find", std::move(query));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->success()) co_return std::unexpected(CouchDbError::unexpected(*response));
  auto body = response->readable_body();
  if (!body) co_return std::unexpected(CouchDbError::http(body.error()));
  auto count = fields::for_each_find_doc(*body, on_doc);
  if (!count) co_return std::unexpected(CouchDbError::http_text("error decoding response body: " + count.error()));
  co_return *count;
}

asio::awaitable<CouchResult<bool>> Database::exists() const {
  auto response = co_await send(Method::Get, url_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 200) co_return true;
  if (response->status == 404) co_return false;
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

bool names_a_missing_database(const HttpResponse& response) {
  if (response.status != 404) return false;
  auto parsed = fields::parse_body(response.body_or_empty(), /*strict=*/false);
  if (!parsed || !parsed->is_object()) return false;
  auto reason = fields::optional_string(*parsed, "reason");
  // A missing or deleted document says so; any other reason of a 404
  // ("no_db_file", "Database does not exist.") is about the database.
  return reason && *reason && **reason != "missing" && **reason != "deleted";
}

asio::awaitable<CouchResult<std::optional<std::string>>> Database::get_doc_text(std::string id) const {
  auto response = co_await send(Method::Get, doc_url(id));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (names_a_missing_database(*response)) co_return std::unexpected(CouchDbError::missing_database(name_));
  if (response->status == 404) co_return std::optional<std::string>();
  if (response->status != 200) co_return std::unexpected(CouchDbError::unexpected(*response));
  auto body = response->readable_body();
  if (!body) co_return std::unexpected(CouchDbError::http(body.error()));
  co_return std::optional<std::string>(std::move(response->body));
}

asio::awaitable<CouchResult<void>> Database::put_doc(std::string id, std::string json) const {
  auto response = co_await send(Method::Put, doc_url(id), std::move(json));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 201 || response->status == 202) co_return CouchResult<void>{};
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

asio::awaitable<CouchResult<void>> Database::delete_doc(std::string id) const {
  auto text = co_await get_doc_text(id);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return CouchResult<void>{};
  auto parsed = fields::parse_body(**text, /*strict=*/false);
  if (!parsed) co_return std::unexpected(CouchDbError::http_text("error decoding response body: " + parsed.error()));
  auto obj = fields::object(*parsed);
  if (!obj) co_return std::unexpected(CouchDbError::http_text("error decoding response body: " + obj.error()));
  auto rev = fields::optional_string(**obj, "_rev");
  if (!rev) co_return std::unexpected(CouchDbError::http_text("error decoding response body: " + rev.error()));
  if (!*rev) co_return CouchResult<void>{};

  auto response = co_await send(Method::Delete, doc_url(id) + revision_query(**rev));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 200 || response->status == 202 || response->status == 404) co_return CouchResult<void>{};
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

std::string Database::debug_fields() const {
  return fmt::format("client: {}, base_url: {:?}, db: {:?}", client_->debug_string(),
                     support::redact_url(base_url_), name_);
}

}  // namespace whorlnode::couchdb
