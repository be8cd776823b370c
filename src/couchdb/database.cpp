/*
 * Turns operations on one CouchDB database into HTTP requests and sorts the replies into values,
 * absences and errors. Requests pass through send(), which wraps a transport failure as a
 * CouchDbError and leaves the status to its caller: exists() and the writes compare it by hand,
 * the reads use classify() and read_error(). Where a body is parsed, the fields functions do it,
 * for get_docs() off the event loop. The methods are const, so what concurrent calls share is the
 * client.
 */
#include "couchdb/database.hpp"

#include <algorithm>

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

// url_ is built from base_url_ and name_, and members are initialised in the order of their
// declaration, so url_ must stay declared after both. The name parameter has been moved from by
// then, hence name_.
Database::Database(std::shared_ptr<HttpClient> client, std::string_view base_url, std::string name)
    : client_(std::move(client)),
      base_url_(support::trim_trailing_slashes(base_url)),
      name_(std::move(name)),
      url_(database_url(base_url_, name_)) {}

// An HTTP status of any kind comes back as a value, even 500, and so does a response whose body
// broke off, with body_error set. Callers must check the status themselves.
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

// on_doc runs inside this coroutine once the whole response has arrived. If the body turns out
// broken midway, the documents before the break have already been handed over, so a caller must
// expect calls followed by an error.
asio::awaitable<CouchResult<std::size_t>> Database::find_each(std::string query,
                                                             std::function<void(nlohmann::json&)> on_doc) const {
  auto response = co_await send(Method::Post, url_ + "/_find", std::move(query));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const ReadAnswer answer = classify(*response, Accept::AnySuccess);
  if (answer.kind != ReadAnswer::Kind::Body) co_return std::unexpected(read_error(answer, name_));
  co_return decoded(fields::for_each_find_doc(answer.body, on_doc));
}

asio::awaitable<CouchResult<bool>> Database::exists() const {
  auto response = co_await send(Method::Get, url_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status == 200) co_return true;
  if (response->status == 404) co_return false;
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

asio::awaitable<CouchResult<std::optional<std::string>>> Database::get_doc_text(std::string id) const {
  auto response = co_await send(Method::Get, doc_url(id));
  if (!response) co_return std::unexpected(std::move(response.error()));
  const ReadAnswer answer = classify(*response, Accept::Document);
  // Absence has to be picked out before the next test, which would turn it into an error.
  if (answer.kind == ReadAnswer::Kind::MissingDocument) co_return std::optional<std::string>();
  if (answer.kind != ReadAnswer::Kind::Body) co_return std::unexpected(read_error(answer, name_));
  co_return std::optional<std::string>(std::move(response->body));  // the body the answer views
}

namespace {

using DocAnswer = CouchResult<std::optional<nlohmann::json>>;

// One row (an object) of an "_all_docs" answer, read as the GET of its id
// would be read.
DocAnswer read_row(nlohmann::json& row, const std::optional<std::string>& repeated) {
  // The tree holds one value per name, so a row with a repeated member is ambiguous. It is refused
  // before its members are looked at, even if it would read as missing.
  if (repeated) return std::unexpected(CouchDbError::decode("duplicate member \"" + *repeated + "\""));
  if (auto error = row.find("error"); error != row.end()) {
    if (*error == "not_found") return std::optional<nlohmann::json>();
    return std::unexpected(CouchDbError::decode("row error " + error->dump()));
  }
  // The row of a deleted document looks like {"value":{"rev":"2-x","deleted":true},"doc":null}.
  // This test must precede the one for "doc", where the null would be reported as a decode error.
  if (auto value = row.find("value"); value != row.end() && value->is_object()) {
    auto deleted = value->find("deleted");
    if (deleted != value->end() && *deleted == true) return std::optional<nlohmann::json>();
  }
  auto doc = row.find("doc");
  if (doc == row.end() || !doc->is_object()) return std::unexpected(CouchDbError::decode("a row carries no document"));
  return std::optional<nlohmann::json>(std::move(*doc));
}

// The answers to one request's keys, read from its answer: a document, none,
// or the row's own error each, in the order asked. Fails as a whole when the
// answer is not an "_all_docs" reply or its rows do not answer the keys.
CouchResult<std::vector<DocAnswer>> read_rows(std::string_view body, const std::vector<std::string>& keys) {
  std::vector<DocAnswer> answers;
  answers.reserve(keys.size());
  bool misplaced = false;
  // CouchDB answers the keys in the order they were asked, one row each.
  auto on_row = [&](nlohmann::json& row, const std::optional<std::string>& repeated) {
    const std::size_t next = answers.size();
    // The order of the tests matters: the first keeps keys[next] in range, the second keeps
    // value() from throwing on a row that is no object. With keys a, b and rows a, c, the second
    // row is compared with b and sets misplaced.
    if (next >= keys.size() || !row.is_object() || row.value("key", nlohmann::json()) != keys[next]) {
      misplaced = true;
      return;
    }
    answers.push_back(read_row(row, repeated));
  };
  auto rows = fields::for_each_all_docs_row(body, on_row);
  if (!rows) return std::unexpected(CouchDbError::decode(rows.error()));
  // Both tests are needed. For keys a, b the rows a, c, b fill two answers but set misplaced,
  // while the single row a sets nothing and leaves one answer short.
  if (misplaced || answers.size() != keys.size())
    return std::unexpected(CouchDbError::decode("the rows do not answer the keys asked for"));
  return answers;
}

}  // namespace

asio::awaitable<std::vector<DocAnswer>> Database::get_docs(std::vector<std::string> ids) const {
  std::vector<DocAnswer> answers;
  answers.reserve(ids.size());
  // 1200 ids make three requests, of 500, 500 and 200, sent one after another. Each pass adds
  // exactly last - first answers, failed or not, which keeps answers[i] the answer to ids[i].
  for (std::size_t first = 0; first < ids.size(); first += kKeysPerRequest) {
    const std::size_t last = std::min(ids.size(), first + kKeysPerRequest);
    auto fail_all = [&](const CouchDbError& error) { answers.insert(answers.end(), last - first, std::unexpected(error)); };
    auto keys = std::make_shared<std::vector<std::string>>(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                                           ids.begin() + static_cast<std::ptrdiff_t>(last));
    std::string body = nlohmann::json{{"keys", *keys}}.dump();
    auto sent = co_await send(Method::Post, url_ + "/_all_docs?include_docs=true", std::move(body));
    if (!sent) {
      fail_all(sent.error());
      continue;
    }
    // std::function needs a copyable target, so the job holds shared pointers: copies of it share
    // one response, and the string that answer.body views stays where it is.
    auto response = std::make_shared<HttpResponse>(std::move(*sent));
    const ReadAnswer answer = classify(*response, Accept::AnySuccess);
    if (answer.kind != ReadAnswer::Kind::Body) {
      fail_all(read_error(answer, name_));
      continue;
    }
    // Hundreds of documents take the event loop milliseconds to read: read
    // them beside it, from an answer and keys the job holds itself.
    using Read = CouchResult<std::vector<DocAnswer>>;
    std::function<Read()> job = [response, keys, body = answer.body] { return read_rows(body, *keys); };
    std::function<Read()> on_cancel = [] { return Read(std::unexpected(CouchDbError::http_text("request cancelled"))); };
    auto read = co_await client_->off_loop(std::move(job), std::move(on_cancel));
    if (!read) {
      fail_all(read.error());
      continue;
    }
    answers.insert(answers.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  co_return answers;
}

// An update must carry the current "_rev" inside json, since none is added here; CouchDB otherwise
// answers 409, which comes back as an error.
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
  auto parsed = decoded(fields::parse_body(**text, /*strict=*/false));
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto obj = decoded(fields::object(*parsed));
  if (!obj) co_return std::unexpected(std::move(obj.error()));
  auto rev = decoded(fields::optional_string(**obj, "_rev"));
  if (!rev) co_return std::unexpected(std::move(rev.error()));
  if (!*rev) co_return CouchResult<void>{};

  auto response = co_await send(Method::Delete, doc_url(id) + revision_query(**rev));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // If the document was changed after the GET, the revision no longer matches: CouchDB answers
  // 409, which is reported as an error, and the newer revision stays.
  if (response->status == 200 || response->status == 202 || response->status == 404) co_return CouchResult<void>{};
  co_return std::unexpected(CouchDbError::unexpected(*response));
}

std::string Database::debug_fields() const {
  return fmt::format("client: {}, base_url: {:?}, db: {:?}", client_->debug_string(),
                     support::redact_url(base_url_), name_);
}

}  // namespace whorlnode::couchdb
