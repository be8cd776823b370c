#pragma once
// The request conventions every CouchDB store follows: the database URL, the
// document URL with its percent-encoded id, "?rev=" encoded the same way,
// compact JSON bodies, and refused statuses reported as
// "CouchDB returned {status}: {body}".

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "couchdb/couchdb_error.hpp"
#include "couchdb/http_client.hpp"
#include "couchdb/read_answer.hpp"

namespace whorlnode::couchdb {

std::string database_url(std::string_view base_url, std::string_view db);
std::string document_url(std::string_view database_url, std::string_view id);
std::string revision_query(std::string_view rev);  // "?rev=" and the encoded revision

template <class T>
using CouchResult = std::expected<T, CouchDbError>;

// Ids asked for in one "_all_docs" request: a few hundred keep a request and
// its answer small while thousands of documents still take only a handful of
// requests.
inline constexpr std::size_t kKeysPerRequest = 500;

class Database {
 public:
  // `base_url` may end in "/"; every trailing "/" is removed.
  Database(std::shared_ptr<HttpClient> client, std::string_view base_url, std::string name);

  const std::string& base_url() const { return base_url_; }
  const std::string& name() const { return name_; }
  std::string doc_url(std::string_view id) const { return document_url(url_, id); }

  // One request; failing to send it is `Http`.
  asio::awaitable<CouchResult<HttpResponse>> send(Method method, std::string url,
                                                  std::optional<std::string> body = std::nullopt) const;
  // GET the database: whether it exists (200) or not (404).
  asio::awaitable<CouchResult<bool>> exists() const;
  // PUT the database: 201 (created) and 412 (exists) succeed.
  asio::awaitable<CouchResult<void>> ensure() const;
  // Every read below sorts its answer with classify(): a 404 about the
  // database is MissingDatabase whichever read met it, and a body that does
  // not read as the expected reply is Decode.

  // POST "_find" with `query` and hand every element of the 2xx answer's
  // "docs" array to `on_doc`, in order (see fields::for_each_find_doc).
  // Returns the number of elements.
  asio::awaitable<CouchResult<std::size_t>> find_each(std::string query,
                                                      std::function<void(nlohmann::json&)> on_doc) const;
  // GET one document: its body text on 200, none on 404 for a missing or
  // deleted document; MissingDatabase on a 404 about the database itself.
  asio::awaitable<CouchResult<std::optional<std::string>>> get_doc_text(std::string id) const;
  // The documents of `ids` as GET would give them, read kKeysPerRequest at a
  // time with POST "_all_docs?include_docs=true" and {"keys": [...]}. One
  // answer per id, in order: the document, none when it is missing or deleted
  // (where GET answers 404), or, for a row that is not such an answer,
  // Decode. A request that fails gives its error as the answer of each of
  // its ids.
  asio::awaitable<std::vector<CouchResult<std::optional<nlohmann::json>>>> get_docs(
      std::vector<std::string> ids) const;
  // PUT one document: 201 and 202 succeed.
  asio::awaitable<CouchResult<void>> put_doc(std::string id, std::string json) const;
  // GET the revision, then DELETE with it. A document already gone (404 at
  // either step, or no "_rev") counts as deleted.
  asio::awaitable<CouchResult<void>> delete_doc(std::string id) const;

  // Work on an answer, run beside the event loop (see HttpClient::off_loop).
  template <class R>
  asio::awaitable<R> off_loop(std::function<R()> job, std::function<R()> on_cancel) const {
    co_return co_await client_->off_loop(std::move(job), std::move(on_cancel));
  }

  // `client: ..., base_url: "...", db: "..."` with the URL free of credentials.
  std::string debug_fields() const;

 private:
  std::shared_ptr<HttpClient> client_;
  std::string base_url_;
  std::string name_;
  std::string url_;
};

}  // namespace whorlnode::couchdb
