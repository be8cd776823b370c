#pragma once
// The documents the resolvers read: users (normal mode) and credentials (vord
// mode). Pure data handling; the resolvers do the I/O.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "couchdb/doc_fields.hpp"

namespace whorlnode::resolver {

struct UserDoc {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> status;
  bool enabled = true;

  // Soft-deleted documents carry exactly "deleted"; other spellings are live.
  bool disabled() const { return !enabled || status == "deleted"; }
};

struct CredentialDoc {
  std::string id;
  std::string badge;
  std::string contract;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  bool enabled = true;
};

couchdb::fields::Read<UserDoc> read_user_doc(const nlohmann::json& doc);
couchdb::fields::Read<CredentialDoc> read_credential_doc(const nlohmann::json& doc);

}  // namespace whorlnode::resolver
