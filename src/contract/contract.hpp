#pragma once
// The contract in force for a container: read once at start-up, from a local
// JSON cache when it belongs to the same container, otherwise from the
// containers database (after which the cache is rewritten).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "couchdb/http_client.hpp"

namespace whorlnode::contract {

inline constexpr std::string_view kContractLogTarget = "whorlnode::contract";

struct ContractError {
  std::string text;
  const std::string& message() const { return text; }
};

// What a cache file holds, when it is a JSON object with both members as
// strings; none for anything else.
struct CachedContract {
  std::string container_id;
  std::string contract;
};
std::optional<CachedContract> parse_cache(std::string_view text);

// The "contract" of a container document (the body of a 2xx answer).
std::expected<std::string, ContractError> contract_of_container_doc(std::string_view body,
                                                                    std::string_view container_id);

// The cached contract when the cache file names exactly this container; none
// when the file is missing, unreadable or malformed (silently) or belongs to
// another container (with a warning).
std::optional<std::string> load_cached(const std::filesystem::path& cache_path, std::string_view container_id);

// GET {base}/{containers_db}/{percent-encoded container id} and its "contract".
asio::awaitable<std::expected<std::string, ContractError>> fetch_contract(
    std::string base_url, std::string containers_db, std::string container_id,
    std::shared_ptr<asio::thread_pool> pool = couchdb::default_pool());

// Writes the cache pretty-printed, creating missing parent directories. A
// failure is logged and otherwise ignored.
void save_cache(const std::filesystem::path& cache_path, std::string_view container_id, std::string_view contract);

}  // namespace whorlnode::contract
