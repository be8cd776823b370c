/*
 * Builds a UserDoc or a CredentialDoc from parsed JSON, field by field. The first field that
 * cannot be read ends the work with that field's error, so a caller gets a complete record or
 * none. Neither function judges whether the user may pass; that is left to whoever holds the
 * record.
 */
#include "resolver/directory_docs.hpp"

namespace whorlnode::resolver {

namespace fields = couchdb::fields;

fields::Read<UserDoc> read_user_doc(const nlohmann::json& doc) {
  auto obj = fields::object(doc);
  if (!obj) return std::unexpected(obj.error());
  auto id = fields::required_string(doc, "_id");
  if (!id) return std::unexpected(id.error());
  auto name = fields::optional_string(doc, "name");
  if (!name) return std::unexpected(name.error());
  auto status = fields::optional_string(doc, "status");
  if (!status) return std::unexpected(status.error());
  auto enabled = fields::optional_bool(doc, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // No value for "enabled" counts as true. Status is kept separately: with "deleted" and no
  // "enabled", the field is true, yet disabled() returns true.
  return UserDoc{std::move(*id), std::move(*name), std::move(*status), enabled->value_or(true)};
}

fields::Read<CredentialDoc> read_credential_doc(const nlohmann::json& doc) {
  auto obj = fields::object(doc);
  if (!obj) return std::unexpected(obj.error());
  auto id = fields::required_string(doc, "_id");
  if (!id) return std::unexpected(id.error());
  auto badge = fields::required_string(doc, "badge");
  if (!badge) return std::unexpected(badge.error());
  auto contract = fields::required_string(doc, "contract");
  if (!contract) return std::unexpected(contract.error());
  // Unlike badge and contract, the user fields may be empty in a successful result, so check
  // user_id before using it.
  auto user_id = fields::optional_string(doc, "user_id");
  if (!user_id) return std::unexpected(user_id.error());
  auto user_name = fields::optional_string(doc, "user_name");
  if (!user_name) return std::unexpected(user_name.error());
  auto enabled = fields::optional_bool(doc, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return CredentialDoc{std::move(*id),      std::move(*badge),     std::move(*contract),
                       std::move(*user_id), std::move(*user_name), enabled->value_or(true)};
}

}  // namespace whorlnode::resolver
