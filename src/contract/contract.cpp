/*
 * Finds a container's contract in a local JSON cache file or in its CouchDB document, and writes
 * that cache. On the cache side, load_cached reads the file, has parse_cache check it and compares
 * the container ids; an empty result carries no error, so a caller can go on to fetch_contract.
 * The fetch side returns a ContractError text instead. save_cache writes the same two members that
 * parse_cache requires, so the key names must change together. Nothing here chains load, fetch and
 * save; that order is left to the caller.
 */
#include "contract/contract.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "couchdb/database.hpp"
#include "couchdb/doc_fields.hpp"
#include "couchdb/read_answer.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace whorlnode::contract {
namespace {

constexpr std::string_view kTarget = kContractLogTarget;

// An empty file gives an empty string, not nullopt: inserting no characters sets the fail state on
// the output stream only, which is not tested.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A string member of the cache file; anything else counts as absent.
std::optional<std::string> string_member(const nlohmann::json& obj, std::string_view key) {
  // The helper answers on two levels, an error or an optional that may be empty; both collapse to
  // nullopt here, whereas contract_of_container_doc reports them separately.
  auto value = couchdb::fields::optional_string(obj, key);
  return value ? *value : std::nullopt;
}

// Writes the whole text or reports the system's reason.
std::optional<std::string> write_file(const std::filesystem::path& path, const std::string& text) {
  // The result is inverted against the usual sense: nullopt means success, and a string is the
  // failure text.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fmt::format("{}: {}", path.string(), std::strerror(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved before fclose, which may overwrite errno.
  int write_errno = errno;
  // Buffered data may reach the disk only at the close, so a full disk can show up here first. The
  // close runs even after a short write, but then the earlier error is the one kept.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) return fmt::format("{}: {}", path.string(), std::strerror(write_errno));
  return std::nullopt;
}

}  // namespace

std::optional<CachedContract> parse_cache(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto cached_container = string_member(*parsed, "container_id");
  auto contract = string_member(*parsed, "contract");
  if (!cached_container || !contract) return std::nullopt;
  return CachedContract{std::move(*cached_container), std::move(*contract)};
}

std::expected<std::string, ContractError> contract_of_container_doc(std::string_view body,
                                                                    std::string_view container_id) {
  auto parsed = couchdb::fields::parse_body(body, true);
  if (!parsed) return std::unexpected(ContractError{parsed.error()});
  if (!parsed->is_object())
    return std::unexpected(ContractError{
        fmt::format("invalid type: expected a container document (JSON object), found {}", parsed->type_name())});
  auto contract = couchdb::fields::optional_string(*parsed, "contract");
  if (!contract) return std::unexpected(ContractError{contract.error()});
  // The lookup itself worked but found no value, so the text names the container rather than a
  // decoding problem.
  if (!*contract)
    return std::unexpected(ContractError{fmt::format("container {} has no 'contract' field", container_id)});
  return std::move(**contract);
}

std::optional<std::string> load_cached(const std::filesystem::path& cache_path, std::string_view container_id) {
  auto text = read_file(cache_path);
  if (!text) return std::nullopt;
  auto cached = parse_cache(*text);
  if (!cached) return std::nullopt;
  // With "c1" in the file and "c2" asked for, the cached contract is dropped and the file is left
  // as it is until save_cache overwrites it.
  if (cached->container_id != container_id) {
    WLOG_WARN(kTarget, "cache stale, refetching", {"cached", cached->container_id}, {"current", container_id});
    return std::nullopt;
  }
  WLOG_INFO(kTarget, "contract loaded from cache", {"contract", cached->contract}, {"cache", cache_path.string()});
  return std::move(cached->contract);
}

// The strings are taken by value so that the coroutine frame owns them; references could dangle by
// the time the awaitable runs or resumes.
asio::awaitable<std::expected<std::string, ContractError>> fetch_contract(std::string base_url,
                                                                           std::string containers_db,
                                                                           std::string container_id,
                                                                           std::shared_ptr<asio::thread_pool> pool) {
  // The id is encoded like every document id, so "/" or "?" in it cannot
  // address another resource.
  std::string url = couchdb::document_url(couchdb::database_url(base_url, containers_db), container_id);
  // Must come before the request, which moves the URL away. Only the log gets the redacted form.
  WLOG_INFO(kTarget, "fetching contract from CouchDB", {"url", support::redact_url(url)});

  auto client = couchdb::HttpClient::create(std::move(pool));
  if (!client) co_return std::unexpected(ContractError{client.error().text});
  auto response = co_await (*client)->request(couchdb::Method::Get, std::move(url));
  if (!response) co_return std::unexpected(ContractError{response.error().text});
  // The container must exist: a missing document or database is a refusal
  // like any other status.
  const couchdb::ReadAnswer answer = couchdb::classify(*response, couchdb::Accept::AnySuccess);
  switch (answer.kind) {
    case couchdb::ReadAnswer::Kind::Body: co_return contract_of_container_doc(answer.body, container_id);
    case couchdb::ReadAnswer::Kind::Unreadable: co_return std::unexpected(ContractError{answer.body_error->text});
    // These three leave the switch and share the error below, which quotes the status and the
    // body.
    case couchdb::ReadAnswer::Kind::MissingDocument:
    case couchdb::ReadAnswer::Kind::MissingDatabase:
    case couchdb::ReadAnswer::Kind::Refused: break;
  }
  co_return std::unexpected(ContractError{
      fmt::format("container {}: {} {}", container_id, couchdb::status_text(answer.status), answer.body)});
}

void save_cache(const std::filesystem::path& cache_path, std::string_view container_id, std::string_view contract) {
  // A bare file name such as "cache.json" has no parent, so there is no directory to create.
  if (cache_path.has_parent_path()) {
    std::error_code ignored;  // the write below reports what matters
    std::filesystem::create_directories(cache_path.parent_path(), ignored);
  }
  // The ordered type keeps insertion order, so container_id comes first in the file.
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["container_id"] = container_id;
  entry["contract"] = contract;
  if (auto failure = write_file(cache_path, entry.dump(2))) {
    WLOG_WARN(kTarget, "failed to write contract cache", {"error", *failure});
    return;
  }
  WLOG_INFO(kTarget, "contract cached", {"cache", cache_path.string()}, {"contract", contract});
}

}  // namespace whorlnode::contract
