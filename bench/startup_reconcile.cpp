// The start-up reconcile of a full reader: 3,000 enrollments, 3,000 users and
// 3,000 templates in PouchDB Server, 3,000 templates on the reader, emulated
// 115200-baud line, reconcile on start. Prints the time from process start to
// "startup reconcile: audit complete", the time the link alone needs for the
// same 3,000-slot audit, their ratio, and the CouchDB requests the service
// made until its audit completed. Both times vary by a few per cent from run
// to run (the pseudo-terminal's wake-ups, the scheduler), so the service is
// started seven times, each start followed by a link-alone audit, and the
// figure is the ratio of the two medians (each time's own noise then counts
// once, where a median of per-start ratios would count both).
// Targets: ratio at most 1.05; at most 40 CouchDB requests.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reader_fleet.hpp"

using namespace whorlnode;
using namespace whorlnode::bench;

void warm_up(PouchDbServer& couch) {
  const std::string db = couch.fresh_db("warm");
  couch.create_db(db);
  std::vector<nlohmann::json> docs;
  for (int i = 0; i < 100; ++i) docs.push_back(testing::enrollment_doc(user_name(i), i));
  couch.put_docs(db, docs);
  couch.raw("POST", "/" + db + "/_find", R"({"selector":{"$or":[{"type":"enrollment"},{"n":{"$exists":true}}]},"limit":6000})");
  couch.raw("GET", "/" + db + "/_all_docs?include_docs=true&limit=1000");
  couch.raw("POST", "/" + db + "/_all_docs?include_docs=true", R"({"keys":["user-1","user-2"]})");
}

int main() {
  PouchDbServer couch;
  MosquittoBroker broker;
  const SharedDbs dbs = seed_shared(couch);
  Instance instance(couch);
  // A PouchDB Server just started answers its first queries of each kind
  // about 0.1 s slower (node compiles their code paths); a site's CouchDB
  // has long been running. Each kind of read the start-up makes is asked
  // once of a database of its own first, so every start is timed warm.
  warm_up(couch);

  struct Round {
    double start_up = 0;
    double link = 0;
    std::size_t requests = 0;
    double ratio() const { return start_up / link; }
  };
  constexpr int kRounds = 7;
  std::vector<Round> rounds;
  std::vector<std::string> timeline;
  std::map<std::string, int> by_kind;
  for (int round = 0; round < kRounds; ++round) {
    instance.start(broker, dbs);
    const auto audit = instance.wait_audit(std::chrono::seconds(300));
    if (!audit) {
      std::fprintf(stderr, "no audit line:\n%s\n", instance.output().c_str());
      return 1;
    }
    Round measured{.start_up = *audit, .requests = instance.requests_until_audit()};
    if (round == 0) timeline = instance.timeline();
    instance.stop();
    if (round == 0) {
      for (const auto& line : instance.relay().request_lines()) {
        std::string kind = line.substr(0, line.find('?'));
        // Document reads differ only by id: count them as one kind.
        const auto last_slash = kind.rfind('/');
        if (kind.starts_with("GET ") && last_slash != std::string::npos && kind.find("/_") == std::string::npos &&
            std::count(kind.begin(), kind.end(), '/') >= 2)
          kind = kind.substr(0, last_slash) + "/{id}";
        ++by_kind[kind];
      }
    }
    measured.link = link_alone_seconds();
    rounds.push_back(measured);
  }
  auto median_of = [&rounds](double Round::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double start_up = median_of(&Round::start_up);
  const double link = median_of(&Round::link);
  std::size_t most_requests = 0;
  for (const auto& r : rounds) most_requests = std::max(most_requests, r.requests);

  std::printf("start-up reconcile of a full reader: %d enrollments, %d users, %d templates, %u baud emulated\n",
              kUsers, kUsers, kUsers, kBaud);
  std::printf("  frames alone of the %d-slot audit: %.3f s\n", kUsers, audit_line_bound());
  for (int i = 0; i < kRounds; ++i)
    std::printf("  start %d: start -> \"%s\" %.3f s, link alone %.3f s, ratio %.3f, %zu CouchDB requests\n", i + 1,
                kStartupAuditLine, rounds[i].start_up, rounds[i].link, rounds[i].ratio(), rounds[i].requests);
  std::printf("  medians of %d: start -> audit %.3f s, link alone %.3f s\n", kRounds, start_up, link);
  std::printf("  ratio of the medians:                       %.3f  (target <= 1.05)\n", start_up / link);
  std::printf("  CouchDB requests until the audit completed: %zu at most  (target <= 40)\n", most_requests);
  std::printf("  all requests of the first start, by kind:\n");
  for (const auto& [kind, n] : by_kind) std::printf("    %6d  %s\n", n, kind.c_str());
  std::printf("  the first start's log until the audit completed (seconds since start):\n");
  for (const auto& line : timeline) std::printf("    %s\n", line.substr(0, 160).c_str());
  return 0;
}
