/*
 * Words a ResolverError for people, using the fields its kind fills.
 */
#include "resolver/resolver.hpp"

namespace whorlnode::resolver {

std::string ResolverError::message() const {
  switch (kind) {
    case Kind::UserNotFound: return "user not found: " + user_id;
    case Kind::BadgeNotFound: return "badge not found: " + contract + "::" + badge;
    case Kind::UserDisabled: return "user disabled: " + user_id;
    case Kind::InputMismatch: return "resolver input mismatch: expected " + text;
    case Kind::Backend: return "resolver backend error: " + text;
    case Kind::MissingDatabase: return "database " + text + " does not exist";
  }
  // Reached only if kind holds no listed value; without a default label, compilers can warn when a
  // new kind lacks a case.
  return "resolver error";
}

}  // namespace whorlnode::resolver
