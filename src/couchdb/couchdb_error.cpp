/*
 * Renders a CouchDbError as text for its different readers. The kind selects which fields are
 * used, and client_text supplies the shared wording for Http and Decode in the other four
 * renderings.
 */
#include "couchdb/couchdb_error.hpp"

#include <fmt/format.h>

namespace whorlnode::couchdb {

namespace {
constexpr std::string_view kDecodePrefix = "error decoding response body: ";
}  // namespace

std::string CouchDbError::client_text() const {
  return kind == Kind::Decode ? std::string(kDecodePrefix) + detail : detail;
}

std::string CouchDbError::message() const {
  switch (kind) {
    case Kind::Http:
    case Kind::Decode: return "HTTP error: " + client_text();
    case Kind::InvalidSlot: return fmt::format("stored slot {} is out of range — DB corruption?", slot);
    case Kind::Base64: return "base64 decode failed: " + detail;
    case Kind::UnexpectedStatus: return fmt::format("CouchDB returned {}: {}", status_text(status), body);
    case Kind::MissingDatabase: return fmt::format("database {} does not exist", detail);
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return "CouchDB error";
}

std::string CouchDbError::debug_string() const {
  switch (kind) {
    case Kind::Http:
    // The {:?} format quotes and escapes the text, so a line break in it shows as \n.
    case Kind::Decode: return fmt::format("Http({:?})", client_text());
    case Kind::InvalidSlot: return fmt::format("InvalidSlot({})", slot);
    case Kind::Base64: return fmt::format("Base64({:?})", detail);
    case Kind::UnexpectedStatus: return fmt::format("UnexpectedStatus {{ status: {}, body: {:?} }}", status, body);
    case Kind::MissingDatabase: return fmt::format("MissingDatabase({:?})", detail);
  }
  return "CouchDbError";
}

std::string CouchDbError::cause() const {
  if (kind == Kind::Http || kind == Kind::Decode) return client_text();
  return kind == Kind::Base64 ? detail : std::string();
}

// For an Http error with detail "timeout" this gives "timeout", while message() gives "HTTP error:
// timeout".
std::string CouchDbError::backend_text() const {
  return kind == Kind::Http || kind == Kind::Decode ? client_text() : message();
}

}  // namespace whorlnode::couchdb
