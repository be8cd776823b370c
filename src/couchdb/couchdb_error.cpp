#include "couchdb/couchdb_error.hpp"

#include <fmt/format.h>

namespace whorlnode::couchdb {

std::string CouchDbError::message() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::InvalidSlot: return fmt::format("stored slot {} is out of range — DB corruption?", slot);
    case Kind::Base64: return "base64 decode failed: " + detail;
    case Kind::UnexpectedStatus: return fmt::format("CouchDB returned {}: {}", status_text(status), body);
    case Kind::MissingDatabase: return fmt::format("database {} does not exist", detail);
  }
  return "CouchDB error";
}

std::string CouchDbError::debug_string() const {
  switch (kind) {
    case Kind::Http: return fmt::format("Http({:?})", detail);
    case Kind::InvalidSlot: return fmt::format("InvalidSlot({})", slot);
    case Kind::Base64: return fmt::format("Base64({:?})", detail);
    case Kind::UnexpectedStatus: return fmt::format("UnexpectedStatus {{ status: {}, body: {:?} }}", status, body);
    case Kind::MissingDatabase: return fmt::format("MissingDatabase({:?})", detail);
  }
  return "CouchDbError";
}

std::string CouchDbError::cause() const {
  return kind == Kind::Http || kind == Kind::Base64 ? detail : std::string();
}

}  // namespace whorlnode::couchdb
