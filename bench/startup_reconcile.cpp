// The start-up reconcile of a full reader: 3,000 enrollments, 3,000 users and
// 3,000 templates in PouchDB Server, 3,000 templates on the reader, emulated
// 115200-baud line, reconcile on start. Prints the time from process start to
// "startup reconcile: audit complete", the time the link alone needs for the
// same 3,000-slot audit (measured in the same run), their ratio, and the
// CouchDB requests the service made until its audit completed.
// Targets: ratio at most 1.05; at most 40 CouchDB requests.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "reader_fleet.hpp"

using namespace whorlnode;
using namespace whorlnode::bench;

int main() {
  PouchDbServer couch;
  MosquittoBroker broker;
  const SharedDbs dbs = seed_shared(couch);
  Instance instance(couch);

  instance.start(broker, dbs);
  const auto audit = instance.wait_audit(std::chrono::seconds(300));
  if (!audit) {
    std::fprintf(stderr, "no audit line:\n%s\n", instance.output().c_str());
    return 1;
  }
  const std::size_t requests = instance.requests_until_audit();
  const auto timeline = instance.timeline();
  instance.stop();

  std::map<std::string, int> by_kind;
  for (const auto& line : instance.relay().request_lines()) {
    std::string kind = line.substr(0, line.find('?'));
    // Document reads differ only by id: count them as one kind.
    const auto last_slash = kind.rfind('/');
    if (kind.starts_with("GET ") && last_slash != std::string::npos && kind.find("/_") == std::string::npos &&
        std::count(kind.begin(), kind.end(), '/') >= 2)
      kind = kind.substr(0, last_slash) + "/{id}";
    ++by_kind[kind];
  }

  const double link = link_alone_seconds();
  std::printf("start-up reconcile of a full reader: %d enrollments, %d users, %d templates, %u baud emulated\n",
              kUsers, kUsers, kUsers, kBaud);
  std::printf("  start -> \"%s\":      %.3f s\n", kStartupAuditLine, *audit);
  std::printf("  link alone, same %d-slot audit:            %.3f s  (frames alone: %.3f s)\n", kUsers, link,
              audit_line_bound());
  std::printf("  ratio:                                      %.3f  (target <= 1.05)\n", *audit / link);
  std::printf("  CouchDB requests until the audit completed: %zu  (target <= 40)\n", requests);
  std::printf("  all requests of the run, by kind:\n");
  for (const auto& [kind, n] : by_kind) std::printf("    %6d  %s\n", n, kind.c_str());
  std::printf("  the service's log until the audit completed (seconds since start):\n");
  for (const auto& line : timeline) std::printf("    %s\n", line.substr(0, 160).c_str());
  return 0;
}
