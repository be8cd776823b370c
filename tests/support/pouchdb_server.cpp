/*
 * Runs a pouchdb-server child for each object, waits until it answers over HTTP, and gives tests
 * blocking calls to fill and read its databases. The constructor makes a work directory, writes
 * the configuration into it and polls the server's root URL; every request needs the port it
 * settled on. The document helpers build a path and go through raw(), which adds the credentials
 * and makes one curl transfer, and then turn an unexpected status into an exception. A failed
 * transfer leaves status 0, which no helper accepts, so it ends in the same exception.
 */
#include "support/pouchdb_server.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/encoding.hpp"

namespace whorlnode::testing {
namespace {

// curl may hand over the body in several pieces, hence the append. Returning any other count than
// was received makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

RawResponse blocking_request(const std::string& url, std::string_view method, const std::optional<std::string>& body) {
  // The global set-up has to come before the first handle and must run once, even when several
  // threads make requests.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  RawResponse out;
  std::string method_text(method);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty Expect header stops curl from announcing a larger body with "100-continue" and
  // waiting for the interim answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  if (body) {
    // The explicit size lets a body with zero bytes go out whole. curl keeps only the pointer set
    // next, so `body` must live until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
  }
  // Without a complete answer (connection refused, 30 s time-out) the status stays 0.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

// The last argument turns exceptions off: text that does not parse gives a discarded value, not a
// throw.
nlohmann::json RawResponse::json() const { return nlohmann::json::parse(body, nullptr, false); }

PouchDbServer::PouchDbServer(Options options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pouchdb-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("pouchdb: cannot make a work directory");
  work_dir_ = tmpl;

  nlohmann::json config = nlohmann::json::object();
  if (options_.admin) config["admins"][options_.admin->first] = options_.admin->second;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts. Without an admin it holds "{}".
  std::ofstream(work_dir_ + "/config.json") << config.dump();

  const std::string program = tools_dir() + "/node_modules/.bin/pouchdb-server";
  if (!std::filesystem::exists(program))
    throw std::runtime_error("pouchdb-server is not installed at " + program + " (run scripts/setup)");

  // The port can be taken between choosing and binding it; try a few.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = free_tcp_port();
    ChildProcess::Options child;
    // setpriv makes the server die with the test program, even one that
    // crashed or was killed before its destructors ran.
    child.argv = {"setpriv", "--pdeathsig", "KILL", "--",  program, "--in-memory", "--port", std::to_string(port_),
                  "--host", "127.0.0.1", "--config", work_dir_ + "/config.json", "--no-stdout-logs", "--no-color"};
    child.working_dir = work_dir_;
    child.log_path = work_dir_ + "/stdout.log";
    auto process = std::make_unique<ChildProcess>(child);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A child that exits early ends the wait at once, and the next attempt picks a new port.
    while (std::chrono::steady_clock::now() < deadline && process->running()) {
      if (blocking_request(url() + "/", "GET", std::nullopt).status == 200) {
        // Filling process_ also ends the outer loop. In a failed attempt the child stays in the
        // local pointer and is killed before the next try.
        process_ = std::move(process);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!process_) throw std::runtime_error("pouchdb-server did not start");
}

PouchDbServer::~PouchDbServer() {
  // The server goes first, so that it writes nothing more into the directory being removed.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

PouchDbServer& PouchDbServer::shared() {
  static PouchDbServer server;
  return server;
}

std::string PouchDbServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string PouchDbServer::url_with_credentials() const {
  // Encoding keeps a ':', '@' or '/' in the name or password from being read as part of the URL's
  // structure.
  if (!options_.admin) return url();
  return fmt::format("http://{}:{}@127.0.0.1:{}", support::percent_encode(options_.admin->first),
                     support::percent_encode(options_.admin->second), port_);
}

std::string PouchDbServer::fresh_db(std::string_view prefix) {
  std::string name;
  // Database names must start with a lower-case letter: "My-Db" becomes "_y__b", then "t_y__b",
  // and in process 4711 the first call returns "t_y__b_4711_0". The process id separates programs,
  // the counter separates calls.
  for (char c : prefix) name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  if (name.empty() || name[0] < 'a' || name[0] > 'z') name.insert(0, "t");
  return fmt::format("{}_{}_{}", name, ::getpid(), next_db_++);
}

RawResponse PouchDbServer::raw(std::string_view method, std::string_view path, std::optional<std::string> body) {
  return blocking_request(url_with_credentials() + std::string(path), method, body);
}

void PouchDbServer::create_db(std::string_view db) {
  auto r = raw("PUT", "/" + std::string(db));
  // 412 means that the database exists already, which is as good as having created it.
  if (r.status != 201 && r.status != 412) throw std::runtime_error(fmt::format("create_db {}: {} {}", db, r.status, r.body));
}

std::string PouchDbServer::put_doc(std::string_view db, const nlohmann::json& doc) {
  std::string id = doc.at("_id").get<std::string>();
  // The id is encoded so that a '/' in it does not split the path. Replacing a stored document
  // needs its current "_rev" inside `doc`; otherwise the server answers 409 and this throws.
  auto r = raw("PUT", "/" + std::string(db) + "/" + support::percent_encode(id), doc.dump());
  if (r.status != 201 && r.status != 202) throw std::runtime_error(fmt::format("put_doc {}: {} {}", id, r.status, r.body));
  return r.json().value("rev", "");
}

void PouchDbServer::put_docs(std::string_view db, const std::vector<nlohmann::json>& docs) {
  nlohmann::json body = {{"docs", docs}};
  auto r = raw("POST", "/" + std::string(db) + "/_bulk_docs", body.dump());
  // Only the status of the whole request is checked; _bulk_docs reports a conflict of a single
  // document inside its answer.
  if (r.status != 201 && r.status != 200) throw std::runtime_error(fmt::format("bulk_docs: {} {}", r.status, r.body));
}

std::optional<nlohmann::json> PouchDbServer::get_doc(std::string_view db, std::string_view id) {
  auto r = raw("GET", "/" + std::string(db) + "/" + support::percent_encode(id));
  // A deleted document and a missing database answer 404 too.
  if (r.status == 404) return std::nullopt;
  if (r.status != 200) throw std::runtime_error(fmt::format("get_doc {}: {} {}", id, r.status, r.body));
  return r.json();
}

std::vector<nlohmann::json> PouchDbServer::all_docs(std::string_view db) {
  auto r = raw("GET", "/" + std::string(db) + "/_all_docs?include_docs=true");
  if (r.status != 200) throw std::runtime_error(fmt::format("all_docs: {} {}", r.status, r.body));
  std::vector<nlohmann::json> out;
  // Kept in a variable: a range-for over a member of a temporary would walk a
  // destroyed tree.
  const nlohmann::json answer = r.json();
  for (const auto& row : answer.at("rows")) {
    if (row.at("id").get<std::string>().starts_with("_design/")) continue;
    out.push_back(row.at("doc"));
  }
  return out;
}

std::string PouchDbServer::log() const {
  // Read from the server's working directory; a file that is not there gives an empty string.
  std::ifstream in(work_dir_ + "/log.txt");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace whorlnode::testing
