#pragma once
// What the console's web side asks of the site, and what the site pushes to
// every open page. The web side (HTTP, WebSocket, login) knows nothing of
// MQTT or CouchDB; the site side knows nothing of HTTP. Calls come from the
// web side's worker threads and may block for a few seconds; every
// implementation is safe to call from several threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mqtt/connect_security.hpp"

namespace whorlnode::console {

// Operators may change things (enroll, delete); viewers only look.
enum class Role : std::uint8_t { Operator, Viewer };
std::string_view role_name(Role role);  // "operator", "viewer"
std::optional<Role> role_of_name(std::string_view name);

// Who is logged in: the name goes into the trail with every action.
struct Account {
  std::string name;
  Role role = Role::Viewer;
};

// A failure the page shows as it is: the HTTP status it is answered with and
// a sentence for the operator ("door-3 does not answer").
struct Failure {
  int status = 500;
  std::string message;
};
template <class T>
using Result = std::expected<T, Failure>;

// The trail's filters; each absent one selects everything. Times are UTC
// text as the trail stores them ("2026-12-15T08:54:31.207Z"); `from` is
// inclusive, `until` exclusive.
struct TrailFilter {
  std::optional<std::string> user;
  std::optional<std::string> door;
  std::optional<std::string> event;
  std::optional<std::string> from;
  std::optional<std::string> until;
};

// The JSON shapes are those of tools/console/API.md.
class Site {
 public:
  virtual ~Site() = default;

  // Pushes for every open page ({"type":"doors"|"live"|"enroll",...}); set
  // once, before the first call. May be called from any thread.
  using Push = std::function<void(const nlohmann::json&)>;
  virtual void on_push(Push push) = 0;

  virtual nlohmann::json doors() = 0;
  virtual Result<nlohmann::json> people(const std::string& door) = 0;
  virtual Result<nlohmann::json> delete_person(const Account& by, const std::string& door,
                                               const std::string& user) = 0;
  virtual Result<nlohmann::json> delete_all(const Account& by, const std::string& door) = 0;
  // Starts an enrollment and returns its id at once; its progress and its
  // end are pushed ({"type":"enroll","id":...}).
  virtual Result<std::string> enroll(const Account& by, const std::string& door, const std::string& user) = 0;

  // One page of the trail, newest first; `after` is the `next` of the page
  // before (opaque to the web side).
  virtual Result<nlohmann::json> trail_page(const TrailFilter& filter, const std::optional<std::string>& after,
                                            std::size_t limit) = 0;
  // Every row the filter selects as CSV, header first, handed to `write` in
  // pieces; `write` returns false when the browser has gone (stop then).
  virtual Result<void> trail_csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) = 0;
  // The day's identifications and refusals per hour (UTC), counted here.
  virtual Result<nlohmann::json> trail_chart(const std::string& day, const std::optional<std::string>& door) = 0;
};

// Where the site is: the broker (as a controller on the bus) and the trail's
// CouchDB, with the secrets already read from their files.
struct SiteSettings {
  std::string mqtt_host = "127.0.0.1";
  std::uint16_t mqtt_port = 1883;
  mqtt::MqttSecurity mqtt_security;
  // The site's layout on the central broker ({door} a topic level), or the
  // one door whose own broker this is (no prefix, the service's topics).
  std::string layout = "site/{door}/";
  std::optional<std::string> single_door;
  std::string couchdb_url = "http://127.0.0.1:5984";  // may name a user, never holds the password
  std::optional<std::string> couchdb_password;
  std::optional<std::string> couchdb_ca_file;
  std::string trail_db = "access_trail";
};

// The site as the console sees it: connected to the broker, or why not.
Result<std::unique_ptr<Site>> open_site(const SiteSettings& settings);

}  // namespace whorlnode::console
