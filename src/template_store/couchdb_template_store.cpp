#include "template_store/couchdb_template_store.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "couchdb/doc_fields.hpp"
#include "protocol/packet.hpp"
#include "support/encoding.hpp"
#include "support/log.hpp"

namespace whorlnode::template_store {
namespace {

using couchdb::CouchDbError;
using Json = nlohmann::json;
namespace fields = couchdb::fields;

constexpr std::string_view kTarget = kTemplateStoreLogTarget;
constexpr std::size_t kPacketLen = protocol::kTemplateFrameLen;
constexpr std::uint8_t kBinBytes = 0x42;
constexpr std::uint8_t kBinBytes8 = 0x96;
constexpr const char* kAnyQuery = R"({"selector":{"_id":{"$gt":null}},"fields":["_id"],"limit":1})";

// The template store reports the client's own text for send and decode
// failures, and the "CouchDB returned" text for refused statuses.
TemplateStoreError backend(const CouchDbError& e) {
  return TemplateStoreError{e.backend_text()};
}

// A stored document that is not a template document.
TemplateStoreError decode_error(std::string why) { return backend(CouchDbError::decode(std::move(why))); }

std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v |= static_cast<std::uint64_t>(bytes[at + k]) << (8 * k);
  return v;
}


}  // namespace

std::expected<TemplateDoc, std::string> read_template_doc(const Json& doc) { return read_template_doc(Json(doc)); }

std::expected<TemplateDoc, std::string> read_template_doc(Json&& doc) {
  auto obj = fields::object(doc);
  if (!obj) return std::unexpected(obj.error());
  auto id = fields::required_string(doc, "_id");
  if (!id) return std::unexpected(id.error());
  auto rev = fields::optional_string(doc, "_rev");
  if (!rev) return std::unexpected(rev.error());
  auto tpl = doc.find("template");
  if (tpl == doc.end() || tpl->is_null()) return std::unexpected(std::string("missing field `template`"));
  if (!tpl->is_string())
    return std::unexpected(fmt::format("invalid type for `template`: expected a string, found {}", tpl->type_name()));
  auto format = fields::optional_string(doc, "format");
  if (!format) return std::unexpected(format.error());
  auto enabled = fields::optional_bool(doc, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  std::string text = std::move(tpl->get_ref<std::string&>());
  return TemplateDoc{std::move(*id), std::move(*rev), std::move(text), std::move(*format), enabled->value_or(true)};
}

std::optional<Bytes> scan_legacy_pickle(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t len = 0;
    std::size_t p = 0;
    if (bytes[i] == kBinBytes8 && size - i > 8) {
      len = read_le(bytes, i + 1, 8);
      p = i + 9;
    } else if (bytes[i] == kBinBytes && size - i > 4) {
      len = read_le(bytes, i + 1, 4);
      p = i + 5;
    } else {
      continue;
    }
    if (len != kPacketLen || p > size || size - p < kPacketLen) continue;
    // The stored bytes are the reader's own data packet: the same start codes
    // and checksum as on the serial line.
    auto packet = protocol::decode_data(bytes.subspan(p, kPacketLen));
    if (!packet) continue;
    return std::move(packet->second);
  }
  return std::nullopt;
}

std::expected<Bytes, std::string> CouchDbTemplateStore::read_template(const TemplateDoc& doc) {
  auto bytes = support::base64_decode(doc.template_b64);
  if (!bytes) {
    WLOG_WARN(kTarget, "skipping template doc with invalid base64", {"id", doc.id});
    return std::unexpected(std::string("invalid base64"));
  }
  if (doc.format) {
    if (*doc.format != "raw") {
      WLOG_WARN(kTarget, "skipping template with unknown format", {"id", doc.id}, {"format", *doc.format});
      return std::unexpected(fmt::format("unknown format \"{}\"", *doc.format));
    }
    if (bytes->size() != kTemplateLen) {
      WLOG_WARN(kTarget, "skipping raw template with wrong size", {"id", doc.id}, {"len", bytes->size()},
                {"expected", kTemplateLen});
      return std::unexpected(fmt::format("raw template of {} bytes, expected {}", bytes->size(), kTemplateLen));
    }
    return std::move(*bytes);
  }
  if (auto found = scan_legacy_pickle(*bytes)) {
    WLOG_DEBUG(kTarget, "decoded legacy pickle template", {"id", doc.id});
    return std::move(*found);
  }
  if (bytes->size() == kTemplateLen) return std::move(*bytes);
  WLOG_WARN(kTarget, "skipping legacy template doc with unreadable pickle", {"id", doc.id}, {"len", bytes->size()});
  return std::unexpected(fmt::format("unreadable legacy pickle of {} bytes", bytes->size()));
}

std::optional<Bytes> CouchDbTemplateStore::decode_template(const TemplateDoc& doc) {
  auto bytes = read_template(doc);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

asio::awaitable<std::expected<std::shared_ptr<CouchDbTemplateStore>, TemplateStoreError>>
CouchDbTemplateStore::connect(std::string base_url, std::string db, std::shared_ptr<asio::thread_pool> pool) {
  auto client = couchdb::HttpClient::create(std::move(pool));
  if (!client) co_return std::unexpected(TemplateStoreError{client.error().text});
  auto store = std::make_shared<CouchDbTemplateStore>(couchdb::Database(std::move(*client), base_url, std::move(db)));
  auto ensured = co_await store->database_.ensure();
  if (!ensured) co_return std::unexpected(backend(ensured.error()));
  co_return store;
}

asio::awaitable<TemplateStoreResult<std::optional<TemplateDoc>>> CouchDbTemplateStore::fetch(UserId user) {
  auto text = co_await database_.get_doc_text(user);
  if (!text) co_return std::unexpected(backend(text.error()));
  if (!*text) co_return std::optional<TemplateDoc>();
  auto parsed = fields::parse_body(**text, /*strict=*/true);
  if (!parsed) co_return std::unexpected(decode_error(std::move(parsed.error())));
  auto doc = read_template_doc(std::move(*parsed));
  if (!doc) co_return std::unexpected(decode_error(std::move(doc.error())));
  co_return std::optional<TemplateDoc>(std::move(*doc));
}

TemplateStoreResult<std::optional<Bytes>> CouchDbTemplateStore::answer_for(const UserId& user,
                                                                         const std::optional<TemplateDoc>& doc) {
  if (!doc) return std::optional<Bytes>();
  if (!doc->enabled) {
    WLOG_DEBUG(kTarget, "template disabled — treating as absent", {"user_id", user});
    return std::optional<Bytes>();
  }
  auto bytes = read_template(*doc);
  if (!bytes)
    return std::unexpected(TemplateStoreError{fmt::format("template doc {} cannot be read: {}", doc->id, bytes.error())});
  WLOG_DEBUG(kTarget, "template found", {"user_id", user}, {"len", bytes->size()});
  return std::optional<Bytes>(std::move(*bytes));
}

asio::awaitable<TemplateStoreResult<std::optional<Bytes>>> CouchDbTemplateStore::get(UserId user) {
  auto doc = co_await fetch(user);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return answer_for(user, *doc);
}

asio::awaitable<std::vector<TemplateAnswer>> CouchDbTemplateStore::get_many(std::vector<UserId> users) {
  auto rows = co_await database_.get_docs(users);
  std::vector<TemplateAnswer> answers;
  answers.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    if (!row) {
      answers.emplace_back(TemplateAnswer::Result(std::unexpect, backend(row.error())));
      continue;
    }
    std::optional<TemplateDoc> doc;
    if (*row) {
      auto read = read_template_doc(std::move(**row));
      if (!read) {
        answers.emplace_back(TemplateAnswer::Result(std::unexpect, decode_error(std::move(read.error()))));
        continue;
      }
      doc = std::move(*read);
    }
    // Decoded when taken, so its log lines fall where a single get's would.
    auto decode = [user = std::move(users[i]), doc = std::move(doc)]() -> asio::awaitable<TemplateAnswer::Result> {
      co_return answer_for(user, doc);
    };
    answers.emplace_back(TemplateAnswer::Deferred(std::move(decode)));
  }
  co_return answers;
}

asio::awaitable<TemplateStoreResult<bool>> CouchDbTemplateStore::is_disabled(UserId user) {
  auto doc = co_await fetch(user);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return *doc && !(*doc)->enabled;
}

asio::awaitable<TemplateStoreResult<void>> CouchDbTemplateStore::save(UserId user, Bytes template_bytes) {
  auto existing = co_await fetch(user);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  // A disabled document is the site's decision that this person is out
  // everywhere; a new capture does not switch it back on.
  if (*existing && !(*existing)->enabled)
    co_return std::unexpected(TemplateStoreError{fmt::format("template of {} is disabled in the store; not replaced", user)});
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["_id"] = user;
  if (*existing && (*existing)->rev) doc["_rev"] = *(*existing)->rev;
  doc["template"] = support::base64_encode(template_bytes);
  doc["format"] = "raw";
  doc["enabled"] = true;
  std::string body = doc.dump();
  auto written = co_await database_.put_doc(user, std::move(body));
  if (!written) co_return std::unexpected(backend(written.error()));
  WLOG_DEBUG(kTarget, "template saved", {"user_id", user});
  co_return TemplateStoreResult<void>{};
}

asio::awaitable<TemplateStoreResult<std::vector<StoredTemplate>>> CouchDbTemplateStore::list() {
  auto listed = co_await list_with({});
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return std::move(listed->templates);
}

asio::awaitable<TemplateStoreResult<Listing>> CouchDbTemplateStore::list_with(std::vector<UserId> users) {
  // The whole store, a page at a time in id order: a fleet's shared store has
  // no ceiling, and a page keeps each answer (and its parse) small. Documents
  // are read while a page is parsed (taking their strings); they are decoded
  // and logged once every page has arrived, so a failed page fails the list
  // before anything is logged about its documents.
  struct ReadDoc {
    std::string row_id;
    std::expected<TemplateDoc, std::pair<std::string, std::string>> doc;  // or: id for the log, why
  };
  struct Page {
    std::vector<ReadDoc> docs;
    std::size_t rows = 0;
    std::optional<std::string> last;
  };
  using PageRead = std::expected<Page, std::string>;
  std::vector<ReadDoc> read;
  std::optional<std::string> after;
  for (;;) {
    // The next page starts at the last id seen, inclusive, and that row is
    // dropped: with `skip=1` instead, a last document deleted between two
    // pages would make CouchDB skip the first document after it, and its
    // user would count as absent (and be removed).
    std::string url = database_.doc_url("_all_docs") +
                      fmt::format("?include_docs=true&limit={}", page_size_ + (after ? 1 : 0));
    if (after) url += "&startkey=" + support::percent_encode(Json(*after).dump());
    auto sent = co_await database_.send(couchdb::Method::Get, std::move(url));
    if (!sent) co_return std::unexpected(backend(sent.error()));
    auto response = std::make_shared<couchdb::HttpResponse>(std::move(*sent));
    if (!response->success()) co_return std::unexpected(backend(CouchDbError::unexpected(*response)));
    auto body = response->readable_body();
    if (!body) co_return std::unexpected(backend(CouchDbError::http(body.error())));
    // A page of templates takes the event loop many milliseconds to read:
    // it is read beside the loop (the job holds the answer it reads), so a
    // scan of the reader running meanwhile is not held up.
    std::function<PageRead()> job = [response, text = *body, seen = after]() -> PageRead {
      Page page;
      auto on_row = [&page, &seen](Json& row, const std::optional<std::string>& repeated) {
        if (row.is_object()) {
          auto id = row.find("id");
          if (seen && id != row.end() && id->is_string() && id->get_ref<const std::string&>() == *seen) return;
        }
        ++page.rows;
        if (!row.is_object()) return;
        auto id = row.find("id");
        if (id == row.end() || !id->is_string()) return;
        page.last = id->get<std::string>();
        // Design documents hold the database's views, never a template.
        if (page.last->starts_with("_design/")) return;
        auto doc = row.find("doc");
        if (doc == row.end() || !doc->is_object()) return;  // deleted meanwhile
        if (repeated) {
          page.docs.push_back(
              {*page.last, std::unexpected(std::pair(*page.last, "duplicate member \"" + *repeated + "\""))});
          return;
        }
        auto parsed = read_template_doc(std::move(*doc));  // takes nothing when it fails
        if (parsed)
          page.docs.push_back({*page.last, std::move(*parsed)});
        else
          page.docs.push_back({*page.last, std::unexpected(std::pair(fields::id_for_log(*doc), std::move(parsed.error())))});
      };
      auto parsed = fields::for_each_all_docs_row(text, on_row);
      if (!parsed) return std::unexpected("error decoding response body: " + parsed.error());
      return page;
    };
    std::function<PageRead()> on_cancel = [] { return PageRead(std::unexpected(std::string("request cancelled"))); };
    auto page = co_await database_.off_loop(std::move(job), std::move(on_cancel));
    if (!page) co_return std::unexpected(backend(CouchDbError::http_text(std::move(page.error()))));
    read.insert(read.end(), std::make_move_iterator(page->docs.begin()), std::make_move_iterator(page->docs.end()));
    if (page->rows < page_size_ || !page->last) break;
    after = std::move(page->last);
  }

  // The documents of the users asked for are kept for their answers; the
  // others give their text back as the list goes.
  const std::unordered_set<std::string> asked(users.begin(), users.end());
  std::unordered_map<std::string, ReadDoc> kept;
  Listing listing;
  listing.templates.reserve(read.size());
  std::uint64_t disabled = 0;
  std::uint64_t legacy = 0;
  for (auto& item : read) {
    auto& doc = item.doc;
    if (!doc) {
      WLOG_WARN(kTarget, "skipping malformed template doc", {"id", doc.error().first}, {"error", doc.error().second});
    } else if (!doc->enabled) {
      ++disabled;
    } else if (auto bytes = decode_template(*doc)) {
      if (!doc->format) ++legacy;
      listing.templates.push_back(StoredTemplate{doc->id, std::move(*bytes)});
    }
    if (asked.contains(item.row_id))
      kept.insert_or_assign(item.row_id, std::move(item));
    else if (doc)
      doc->template_b64 = std::string();
  }
  if (disabled != 0) WLOG_DEBUG(kTarget, "skipped disabled templates", {"skipped_disabled", disabled});
  WLOG_INFO(kTarget, "loaded templates from user_templates DB", {"count", listing.templates.size()},
            {"legacy", legacy});

  // Each answer is what get_many gives for the same document: none for no
  // document, an error for one that is not a template document, else decoded
  // when taken, with get's log lines.
  listing.answers.reserve(users.size());
  for (auto& user : users) {
    auto found = kept.find(user);
    if (found == kept.end()) {
      listing.answers.emplace_back(TemplateAnswer::Result(std::optional<Bytes>()));
      continue;
    }
    const auto& doc = found->second.doc;
    if (!doc) {
      listing.answers.emplace_back(TemplateAnswer::Result(std::unexpect, decode_error(doc.error().second)));
      continue;
    }
    auto decode = [user = std::move(user), doc = std::optional<TemplateDoc>(*doc)]() -> asio::awaitable<TemplateAnswer::Result> {
      co_return answer_for(user, doc);
    };
    listing.answers.emplace_back(TemplateAnswer::Deferred(std::move(decode)));
  }
  co_return listing;
}

asio::awaitable<TemplateStoreResult<bool>> CouchDbTemplateStore::has_any() {
  std::function<void(Json&)> ignore = [](Json&) {};
  auto count = co_await database_.find_each(kAnyQuery, std::move(ignore));
  if (!count) co_return std::unexpected(backend(count.error()));
  co_return *count != 0;
}

std::string CouchDbTemplateStore::debug_string() const {
  return fmt::format("CouchDbTemplateStore {{ {} }}", database_.debug_fields());
}

}  // namespace whorlnode::template_store
