#pragma once
// The error of a CouchDB exchange, shared by the stores that follow the same
// request conventions.

#include <cstdint>
#include <string>

#include "couchdb/http_client.hpp"
#include "support/common_types.hpp"

namespace whorlnode::couchdb {

struct CouchDbError {
  // Decode is a body that arrived but is not what the request expects. To
  // a reader of the texts it is an HTTP-client failure like Http ("HTTP
  // error: error decoding response body: ..." and "Http(...)" in the debug
  // rendering); the kind of its own lets code tell it from a failed exchange.
  enum class Kind : std::uint8_t { Http, InvalidSlot, Base64, UnexpectedStatus, MissingDatabase, Decode };
  Kind kind = Kind::Http;
  std::string detail;      // Http: the client's error text; Base64: the decoder's error text;
                           // MissingDatabase: the database's name; Decode: why the body does not decode
  SlotPosition slot = 0;   // InvalidSlot
  int status = 0;          // UnexpectedStatus
  std::string body;        // UnexpectedStatus

  static CouchDbError http(HttpError e) { return {Kind::Http, std::move(e.text), 0, 0, {}}; }
  static CouchDbError http_text(std::string text) { return {Kind::Http, std::move(text), 0, 0, {}}; }
  static CouchDbError invalid_slot(SlotPosition n) { return {Kind::InvalidSlot, {}, n, 0, {}}; }
  static CouchDbError base64(std::string text) { return {Kind::Base64, std::move(text), 0, 0, {}}; }
  static CouchDbError unexpected_status(int status, std::string body) {
    return {Kind::UnexpectedStatus, {}, 0, status, std::move(body)};
  }
  static CouchDbError missing_database(std::string db) { return {Kind::MissingDatabase, std::move(db), 0, 0, {}}; }
  static CouchDbError decode(std::string why) { return {Kind::Decode, std::move(why), 0, 0, {}}; }
  // A refused request: its status and the body as text (empty when unreadable).
  static CouchDbError unexpected(const HttpResponse& response) {
    return unexpected_status(response.status, response.body_or_empty());
  }

  std::string message() const;
  // "Http(...)", "InvalidSlot(3000)", "UnexpectedStatus { status: 409, body: ... }"
  std::string debug_string() const;
  // The inner error's text for the variants that wrap one.
  std::string cause() const;
  // What a store reports as its backend error: the HTTP client's own text
  // when the exchange failed or the body did not decode, the whole message
  // otherwise.
  std::string backend_text() const;

 private:
  // The text of the HTTP-client failure this is (Http and Decode).
  std::string client_text() const;
};

}  // namespace whorlnode::couchdb
