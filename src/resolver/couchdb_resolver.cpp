/*
 * Answers who a person is and whether they are enabled from CouchDB documents: NormalResolver
 * takes a user id and reads user documents, VordResolver takes a badge and contract and reads
 * credential documents. Both read through read_doc or read_docs, which give JSON, none or a
 * ResolverError, and then interpret the document. A missing document is an error when resolving
 * but plain false when asking whether someone is enabled; a failed read or malformed document
 * stays an error in both. The coroutines use the resolver's own database while suspended, so the
 * resolver must outlive them.
 */
#include "resolver/couchdb_resolver.hpp"

#include <fmt/format.h>

#include "couchdb/doc_fields.hpp"
#include "resolver/directory_docs.hpp"
#include "support/log.hpp"

namespace whorlnode::resolver {
namespace {

using couchdb::CouchDbError;
using Json = nlohmann::json;
namespace fields = couchdb::fields;

constexpr std::string_view kTarget = kResolverLogTarget;

// A misnamed database is its own answer, whichever read met it; every other
// failure is the backend's.
ResolverError from_couch(const CouchDbError& e) {
  if (e.kind == CouchDbError::Kind::MissingDatabase) return ResolverError::missing_database(e.detail);
  return ResolverError::backend(e.backend_text());
}

// Goes through from_couch so that a malformed document is reported in the same way as a failed
// read.
ResolverError decode_error(std::string why) { return from_couch(CouchDbError::decode(std::move(why))); }

// One document as JSON: none on 404. Members given twice are a decoding error.
asio::awaitable<ResolverResult<std::optional<Json>>> read_doc(const couchdb::Database* database, std::string id) {
  auto text = co_await database->get_doc_text(std::move(id));
  // Two layers are unwrapped: the outer one says whether the read worked, the inner one whether
  // the document exists.
  if (!text) co_return std::unexpected(from_couch(text.error()));
  if (!*text) co_return std::optional<Json>();
  auto parsed = fields::parse_body(**text, /*strict=*/true);
  if (!parsed) co_return std::unexpected(decode_error(std::move(parsed.error())));
  co_return std::optional<Json>(std::move(*parsed));
}

// Many documents read together, each answer as read_doc would give it.
asio::awaitable<std::vector<ResolverResult<std::optional<Json>>>> read_docs(const couchdb::Database* database,
                                                                           std::vector<std::string> ids) {
  auto rows = co_await database->get_docs(std::move(ids));
  std::vector<ResolverResult<std::optional<Json>>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // A failure is stored in its own place, so one bad row does not spoil the others and positions
    // are kept for the callers.
    if (row)
      out.emplace_back(std::move(*row));
    else
      out.emplace_back(std::unexpect, from_couch(row.error()));
  }
  co_return out;
}

// A user counts as enabled unless its document is missing or disabled.
ResolverResult<bool> user_enabled(const ResolverResult<std::optional<Json>>& json) {
  // A failed read is passed on, not turned into false, so callers can tell an unreachable database
  // from a disabled user.
  if (!json) return std::unexpected(json.error());
  if (!*json) return false;
  auto doc = read_user_doc(**json);
  if (!doc) return std::unexpected(decode_error(doc.error()));
  return !doc->disabled();
}

// A credential counts as enabled when it exists and says so.
ResolverResult<bool> credential_enabled(const ResolverResult<std::optional<Json>>& json) {
  if (!json) return std::unexpected(json.error());
  if (!*json) return false;
  auto doc = read_credential_doc(**json);
  if (!doc) return std::unexpected(decode_error(doc.error()));
  return doc->enabled;
}

std::string quoted_option(const std::optional<std::string>& v) {
  // The debug format quotes and escapes the text: a contract C7 prints as Some("C7"), an unset one
  // as None.
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

// --- NormalResolver ----------------------------------------------------------

std::expected<std::shared_ptr<NormalResolver>, couchdb::HttpError> NormalResolver::create(
    std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool) {
  // The client is the one step whose failure is returned here; no document is read yet, so a wrong
  // database name shows up at the first lookup.
  auto client = couchdb::HttpClient::create(std::move(pool));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<NormalResolver>(couchdb::Database(std::move(*client), base_url, std::move(db)));
}

asio::awaitable<ResolverResult<ResolvedUser>> NormalResolver::resolve(ResolveInput input) {
  const auto* by_id = std::get_if<ByUserId>(&input);
  // The input is a variant, and a badge lookup is refused before any request is made.
  if (by_id == nullptr) co_return std::unexpected(ResolverError::input_mismatch("user_id (normal mode)"));
  // Kept as a copy because the id is still needed for the error and log texts after the read.
  const UserId user = by_id->user_id;
  auto json = co_await read_doc(&database_, user);
  if (!json) co_return std::unexpected(std::move(json.error()));
  if (!*json) co_return std::unexpected(ResolverError::user_not_found(user));
  auto doc = read_user_doc(**json);
  if (!doc) co_return std::unexpected(decode_error(doc.error()));
  if (doc->disabled()) {
    WLOG_DEBUG(kTarget, "user is disabled/soft-deleted", {"user_id", user});
    co_return std::unexpected(ResolverError::user_disabled(user));
  }
  // Logged before the return, which moves the id out of the document.
  WLOG_DEBUG(kTarget, "resolved user from users DB", {"user_id", doc->id});
  co_return ResolvedUser{std::move(doc->id), std::move(doc->name)};
}

asio::awaitable<ResolverResult<bool>> NormalResolver::is_enabled(UserId user) {
  auto json = co_await read_doc(&database_, std::move(user));
  co_return user_enabled(json);
}

asio::awaitable<std::vector<ResolverResult<bool>>> NormalResolver::is_enabled_many(std::vector<UserId> users) {
  auto docs = co_await read_docs(&database_, std::move(users));
  std::vector<ResolverResult<bool>> out;
  out.reserve(docs.size());
  // One answer per document in the same order, judged by the rule is_enabled uses.
  for (const auto& json : docs) out.push_back(user_enabled(json));
  co_return out;
}

asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> NormalResolver::fetch_user_doc(UserId user) {
  // Hands over the document unjudged: a disabled user's document is returned as well, and a
  // missing one is none, not an error.
  co_return co_await read_doc(&database_, std::move(user));
}

std::string NormalResolver::debug_string() const {
  return fmt::format("NormalResolver {{ {} }}", database_.debug_fields());
}

// --- VordResolver ------------------------------------------------------------

std::expected<std::shared_ptr<VordResolver>, couchdb::HttpError> VordResolver::create(
    std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool) {
  auto client = couchdb::HttpClient::create(std::move(pool));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<VordResolver>(couchdb::Database(std::move(*client), base_url, std::move(db)));
}

asio::awaitable<ResolverResult<ResolvedUser>> VordResolver::resolve(ResolveInput input) {
  const auto* by_badge = std::get_if<ByBadge>(&input);
  if (by_badge == nullptr) co_return std::unexpected(ResolverError::input_mismatch("badge+contract (vord mode)"));
  const ByBadge wanted = *by_badge;
  // The document id is contract, "::", badge: contract C7 and badge 123 read C7::123.
  // outside_contract relies on this form to find the contract in an id.
  std::string credential_id = wanted.contract + "::" + wanted.badge;
  auto json = co_await read_doc(&database_, std::move(credential_id));
  if (!json) co_return std::unexpected(std::move(json.error()));
  if (!*json) co_return std::unexpected(ResolverError::badge_not_found(wanted.badge, wanted.contract));
  auto doc = read_credential_doc(**json);
  if (!doc) co_return std::unexpected(decode_error(doc.error()));
  // The log call reads fields that the return below moves from, so it has to stay ahead of it.
  WLOG_DEBUG(kTarget, "resolved user from credentials DB", {"credential_id", doc->id}, {"badge", doc->badge},
             {"contract", doc->contract});
  co_return ResolvedUser{std::move(doc->id), std::move(doc->user_name)};
}

// With no contract set, nobody is outside. Otherwise the text before the first "::" must equal the
// contract exactly: for C7, C7::123 is inside while C8::123 and C70::1 are outside. An id without
// "::" is compared whole.
bool VordResolver::outside_contract(const UserId& user) const {
  if (!contract_) return false;
  std::string_view prefix = std::string_view(user).substr(0, user.find("::"));
  return prefix != *contract_;
}

asio::awaitable<ResolverResult<bool>> VordResolver::is_enabled(UserId user) {
  // Somebody of another contract is answered false without a request, even if their credential
  // exists and is enabled.
  if (outside_contract(user)) co_return false;
  auto json = co_await read_doc(&database_, std::move(user));
  co_return credential_enabled(json);
}

asio::awaitable<std::vector<ResolverResult<bool>>> VordResolver::is_enabled_many(std::vector<UserId> users) {
  // Starts with false everywhere, which is the final answer for ids outside the contract; just the
  // others are overwritten.
  std::vector<ResolverResult<bool>> out(users.size(), false);
  // Holds the original position of each id asked. For C7::1, C8::2, C7::3 under contract C7 it is
  // 0, 2, so the second document answers for the third user.
  std::vector<std::size_t> asked_at;
  std::vector<std::string> asked;
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (outside_contract(users[i])) continue;
    asked_at.push_back(i);
    // The id may be moved away since the contract check above was its last use.
    asked.push_back(std::move(users[i]));
  }
  auto docs = co_await read_docs(&database_, std::move(asked));
  // Depends on the documents coming back in the order of the ids asked, one for each; a different
  // order would give users each other's answers.
  for (std::size_t k = 0; k < docs.size(); ++k) out[asked_at[k]] = credential_enabled(docs[k]);
  co_return out;
}

asio::awaitable<ResolverResult<std::optional<nlohmann::json>>> VordResolver::fetch_user_doc(UserId user) {
  // Applies no contract check, unlike is_enabled, and leaves the enabled flag to the caller.
  co_return co_await read_doc(&database_, std::move(user));
}

std::string VordResolver::debug_string() const {
  return fmt::format("VordResolver {{ {}, contract: {} }}", database_.debug_fields(), quoted_option(contract_));
}

}  // namespace whorlnode::resolver
