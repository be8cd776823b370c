/*
 * Converts roles to their fixed names and back; names must match exactly, and other text gives no
 * role.
 */
#include "console/site.hpp"

namespace whorlnode::console {

std::string_view role_name(Role role) { return role == Role::Operator ? "operator" : "viewer"; }

std::optional<Role> role_of_name(std::string_view name) {
  if (name == "operator") return Role::Operator;
  if (name == "viewer") return Role::Viewer;
  return std::nullopt;
}

}  // namespace whorlnode::console
