#pragma once
// The shared template copies in CouchDB: one document per user, holding the
// template either raw (the format this service writes) or, in older documents,
// inside a Python pickle of the reader's 504-byte data packet.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "couchdb/database.hpp"
#include "template_store/shared_template_store.hpp"

namespace whorlnode::template_store {

inline constexpr std::string_view kTemplateStoreLogTarget = "whorlnode::template_store::couchdb";
// Documents asked for in one page of `list`: about a megabyte of answer.
inline constexpr std::size_t kTemplatePageSize = 1000;

struct TemplateDoc {
  std::string id;
  std::optional<std::string> rev;
  std::string template_b64;
  std::optional<std::string> format;  // absent (or null): legacy
  bool enabled = true;
};

// Reads one stored document; the error names what is wrong with it. The
// second form takes the strings out of `doc` instead of copying them.
std::expected<TemplateDoc, std::string> read_template_doc(const nlohmann::json& doc);
std::expected<TemplateDoc, std::string> read_template_doc(nlohmann::json&& doc);

// Finds the reader's data packet inside a legacy pickle stream without
// interpreting the pickle: the first BINBYTES (0x42) or BINBYTES8 (0x96)
// opcode whose length is 504 and whose bytes form a packet with a valid
// checksum. Returns the 498 template bytes of that packet.
std::optional<Bytes> scan_legacy_pickle(std::span<const std::uint8_t> bytes);

class CouchDbTemplateStore final : public SharedTemplateStore {
 public:
  // Builds the client and ensures the database (201 or 412).
  static asio::awaitable<std::expected<std::shared_ptr<CouchDbTemplateStore>, TemplateStoreError>> connect(
      std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool = couchdb::default_pool());

  // The 498 template bytes of a document, or none after a warning saying why
  // (invalid Base64, wrong raw size, unknown format, unreadable pickle).
  static std::optional<Bytes> decode_template(const TemplateDoc& doc);
  // The same, with why a document cannot be read as the error.
  static std::expected<Bytes, std::string> read_template(const TemplateDoc& doc);
  // What `get` answers for the user's document, with its log lines: none for
  // no document or a disabled one; an error for a document that exists but
  // cannot be read (a newer format, a damaged template), because answering
  // "absent" would read as a revoked user and erase them.
  static TemplateStoreResult<std::optional<Bytes>> answer_for(const UserId& user,
                                                              const std::optional<TemplateDoc>& doc);

  asio::awaitable<TemplateStoreResult<std::optional<Bytes>>> get(UserId user) override;
  asio::awaitable<std::vector<TemplateAnswer>> get_many(std::vector<UserId> users) override;
  asio::awaitable<TemplateStoreResult<void>> save(UserId user, Bytes template_bytes) override;
  asio::awaitable<TemplateStoreResult<std::vector<StoredTemplate>>> list() override;
  // One walk of the store: the users' answers come from the documents the
  // list reads.
  asio::awaitable<TemplateStoreResult<Listing>> list_with(std::vector<UserId> users) override;
  asio::awaitable<TemplateStoreResult<bool>> has_any() override;
  asio::awaitable<TemplateStoreResult<bool>> is_disabled(UserId user) override;

  std::string debug_string() const override;

  explicit CouchDbTemplateStore(couchdb::Database database, std::size_t page_size = kTemplatePageSize)
      : database_(std::move(database)), page_size_(page_size == 0 ? 1 : page_size) {}

 private:
  asio::awaitable<TemplateStoreResult<std::optional<TemplateDoc>>> fetch(UserId user);

  couchdb::Database database_;
  std::size_t page_size_;
};

}  // namespace whorlnode::template_store
