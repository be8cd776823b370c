#include "console_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "console/accounts.hpp"

namespace whorlnode::console::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

void RecordingSite::on_push(Push push) {
  std::lock_guard lock(mutex_);
  push_ = std::move(push);
}

// The callback is copied under the lock and called after the lock is released. Otherwise a
// callback that led back to record or on_push would wait for a lock its own thread holds.
void RecordingSite::push(const json& message) {
  Push push;
  {
    std::lock_guard lock(mutex_);
    push = push_;
  }
  // Leaves the function on failure, so an empty callback is not called.
  ASSERT_TRUE(push) << "the server set no push callback";
  push(message);
}

void RecordingSite::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy, because a reference would be read without the lock while server threads may
// still append.
std::vector<std::string> RecordingSite::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Not recorded, so requests for the door list do not show up among the calls a test compares.
json RecordingSite::doors() {
  return json::array({json{{"door", "front"}, {"up", true}, {"last_seen", nullptr}, {"status", nullptr}}});
}

// The call is recorded before the failure is chosen, so a test sees it in both cases. The door
// name "gone" makes this method and trail_csv fail.
Result<json> RecordingSite::people(const std::string& door) {
  record("people " + door);
  if (door == "gone") return std::unexpected(Failure{504, "gone does not answer"});
  return json{{"door", door}, {"people", json::array({json{{"user", "al ice"}, {"slot", 3}}})}};
}

Result<json> RecordingSite::delete_person(const Account& by, const std::string& door, const std::string& user) {
  record("delete " + by.name + " " + door + " " + user);
  return json{{"door", door}, {"user", user}, {"slot", 3}};
}

Result<json> RecordingSite::delete_all(const Account& by, const std::string& door) {
  record("delete-all " + by.name + " " + door);
  return json{{"door", door}, {"deleted", 2}};
}

Result<std::string> RecordingSite::enroll(const Account& by, const std::string& door, const std::string& user) {
  record("enroll " + by.name + " " + door + " " + user);
  return std::string("e-1");
}

namespace {
// A dash marks a field that was not given, which keeps it apart from one given as empty: "user=-"
// against "user=".
std::string filter_text(const TrailFilter& f) {
  auto v = [](const std::optional<std::string>& o) { return o ? *o : std::string("-"); };
  return "user=" + v(f.user) + " door=" + v(f.door) + " event=" + v(f.event) + " from=" + v(f.from) +
         " until=" + v(f.until);
}
}  // namespace

// With only the door set and a limit of 50, the line reads "trail user=- door=front event=- from=-
// until=- after=- limit=50".
Result<json> RecordingSite::trail_page(const TrailFilter& filter, const std::optional<std::string>& after,
                                       std::size_t limit) {
  record("trail " + filter_text(filter) + " after=" + after.value_or("-") + " limit=" + std::to_string(limit));
  return json{{"rows", json::array()}, {"next", nullptr}};
}

Result<void> RecordingSite::trail_csv(const TrailFilter& filter, const std::function<bool(std::string_view)>& write) {
  record("csv " + filter_text(filter));
  // Fails before the first write, so the caller has no partial text. A filter without a door does
  // not equal "gone" and passes.
  if (filter.door == "gone") return std::unexpected(Failure{503, "the trail's CouchDB does not answer"});
  write("at,door,event,user,slot,reason,error,via,by\r\n");
  write("2026-12-16T10:00:00.000Z,front,identified,al ice,3,,,,\r\n");
  return {};
}

Result<json> RecordingSite::trail_chart(const std::string& day, const std::optional<std::string>& door) {
  record("chart " + day + " door=" + door.value_or("-"));
  return json{{"day", day}, {"door", door ? json(*door) : json(nullptr)}, {"identified", json::array()},
              {"refused", json::array()}};
}

// mkdtemp replaces the six X characters in place, so it needs a writable string, and the final
// name is taken from it afterwards.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "console-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Missing parent directories are created, so a name such as "web/vendor/uplot.css" works directly.
// The temporary stream is closed at the end of its statement, before the mode is set, and binary
// mode keeps line ends as given.
std::string TempDir::file(const std::string& name, const std::string& text, unsigned mode) const {
  const auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
  return p.string();
}

// Each password is the user name followed by "-pass"; login builds it the same way, so the two
// must change together.
std::string test_users_file_text() {
  return "# the test's accounts\n\n" + make_user_line("olga", Role::Operator, "olga-pass", 1000) + "\n" +
         make_user_line("vic", Role::Viewer, "vic-pass", 1000) + "\n";
}

ConsoleOnLoopback::ConsoleOnLoopback(std::optional<std::pair<std::string, std::string>> tls) {
  const auto users = dir.file("users", test_users_file_text());
  dir.file("web/index.html", "<!doctype html><title>console</title>");
  dir.file("web/app.js", "console.log('hi');\n");
  dir.file("web/vendor/uplot.css", "body{}\n");
  dir.file("web/notes.txt", "not a page file\n");
  dir.file("secret.json", "{\"secret\":true}\n");
  // Puts a path inside the web directory that leads to a file outside it.
  std::filesystem::create_symlink(dir.path() / "secret.json", dir.path() / "web" / "link.json");
  ServerSettings settings;
  // Port 0 lets the system choose a free one, so the address is known only from server->url() once
  // the server has started.
  settings.listen_port = 0;
  settings.users_file = users;
  settings.web_dir = dir.path() / "web";
  settings.workers = 2;
  if (tls) {
    settings.tls_cert = tls->first;
    settings.tls_key = tls->second;
  }
  auto accounts = load_accounts(users);
  // A constructor cannot use ASSERT, so a failed set-up is reported by throwing.
  if (!accounts) throw std::runtime_error(accounts.error());
  auto started = Server::start(settings, std::move(*accounts), site);
  if (!started) throw std::runtime_error(started.error());
  server = std::move(*started);
}

// Resetting in the body ends the server before any member is destroyed, whatever their order of
// declaration.
ConsoleOnLoopback::~ConsoleOnLoopback() { server.reset(); }

std::string ConsoleOnLoopback::url(const std::string& path) const { return server->url() + path; }
std::string ConsoleOnLoopback::origin() const { return server->url(); }

// The name must be given in lower case, as collect_header stores it. A missing header gives an
// empty string, and a repeated one gives a single value.
std::string HttpAnswer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {
// libcurl ends the transfer with an error if the returned count differs from the bytes it passed.
// The data is not terminated, hence the explicit length.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this for each header line, and also for the status line and the closing blank
// line, which have no colon and are skipped. "Set-Cookie: a=b\r\n" is stored as "set-cookie" with
// the value "a=b". Cutting at the first colon keeps later ones in the value.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * count;
}
}  // namespace

// Sends one request and waits for the answer. A failed transfer does not throw: the status keeps
// its initial value, which is how a caller can tell. Without a content type the header line ends
// after its colon, and curl then leaves that header out.
HttpAnswer http(const HttpCall& call) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // traversal attempts must reach the server as written
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (call.body) {
    // curl keeps this pointer and does not copy the body, so call must stay alive until the
    // transfer is over. The size is given separately so that a zero byte does not end the body,
    // and the cast matters because a variadic call converts nothing to long.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  // curl adds a form content type to a body unless told otherwise.
  headers = curl_slist_append(headers, ("Content-Type: " + call.content_type.value_or("")).c_str());
  if (call.origin) headers = curl_slist_append(headers, ("Origin: " + *call.origin).c_str());
  if (call.cookie) headers = curl_slist_append(headers, ("Cookie: whorlnode_session=" + *call.cookie).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (call.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file->c_str());
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // The list may be freed only after the transfer, since curl reads it during the request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Logs in and returns only the session cookie's value, or an empty string if no cookie came back.
// From "whorlnode_session=abc; Path=/" the "=" is at 17 and the ";" at 21, so 21 - 17 - 1 = 3
// characters are taken: "abc".
std::string login(const ConsoleOnLoopback& console, const std::string& user, const std::optional<std::string>& ca_file) {
  auto answer = http({.method = "POST",
                      .url = console.url("/api/login"),
                      .body = json{{"user", user}, {"password", user + "-pass"}}.dump(),
                      .content_type = "application/json",
                      .ca_file = ca_file});
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto cookie = answer.header("set-cookie");
  auto start = cookie.find('=');
  auto end = cookie.find(';');
  if (start == std::string::npos || end == std::string::npos) return {};
  return cookie.substr(start + 1, end - start - 1);
}

// The context is declared before the stream because the stream is built on it and must be
// destroyed first.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
};

WsClient::WsClient(std::uint16_t port, const std::optional<std::string>& cookie, const std::optional<std::string>& origin)
    : impl_(std::make_unique<Impl>()) {
  auto& layer = beast::get_lowest_layer(impl_->ws);
  layer.expires_after(5s);
  layer.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // From here on the WebSocket stream uses its own timeouts; a deadline left on the TCP layer
  // would interfere with them.
  layer.expires_never();
  // Five seconds for the handshake and five of silence afterwards, with no pings to keep an idle
  // connection open.
  impl_->ws.set_option(websocket::stream_base::timeout{5s, 5s, false});
  impl_->ws.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
    if (cookie) req.set(beast::http::field::cookie, "whorlnode_session=" + *cookie);
    if (origin) req.set(beast::http::field::origin, *origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // The error code overload keeps a refused upgrade from throwing, so a test can read the refusal
  // from the status. An accepted upgrade gives 101.
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  status_ = static_cast<int>(res.result_int());
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
WsClient::~WsClient() = default;

// Waits for one message and returns nullopt if the connection closes, fails or stays silent. Text
// that is not JSON does not throw but comes back as a discarded json value.
std::optional<json> WsClient::next() {
  // Asynchronous, so that the stream's timeout holds (a blocking read has none).
  std::optional<json> message;
  bool done = false;
  // Without this the previous message would still stand in front of the new one.
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) message = json::parse(beast::buffers_to_string(impl_->buffer.data()), nullptr, false);
  });
  // A context that ran out of work in an earlier call counts as stopped and would return at once.
  impl_->ioc.restart();
  // Until the read is done: the stream's own timers keep the context busy.
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  while (!done && std::chrono::steady_clock::now() < deadline) impl_->ioc.run_one_for(100ms);
  // The handler refers to locals of this function, so it must have run before the function
  // returns. Cancelling makes the pending read finish with an error, and run lets the handler see
  // it. The six-second limit lies beyond the stream's five-second idle timeout, which normally
  // ends the read first.
  if (!done) {
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->ioc.restart();
    impl_->ioc.run();
  }
  return message;
}

}  // namespace whorlnode::console::testing
