// A templates-database _changes answer. The sequence it carries goes into the
// next poll's query, so it must come out percent-encoded whatever it holds.

#include "fuzz/fuzz_target.hpp"
#include "watcher/watcher.hpp"

using namespace whorlnode;

WHORLNODE_FUZZ_TARGET(changes_reply) {
  auto parsed = watcher::parse_changes_response(fuzz::as_text(input));
  if (!parsed) {
    WHORLNODE_FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  const std::string prefix = "http://127.0.0.1:5984/user_templates/_changes?feed=longpoll&since=";
  auto url = watcher::changes_poll_url("http://127.0.0.1:5984/user_templates", parsed->last_seq, 30000);
  WHORLNODE_FUZZ_CHECK(url.starts_with(prefix) && url.ends_with("&timeout=30000"));
  auto since = std::string_view(url).substr(prefix.size(), url.size() - prefix.size() - 14);
  for (char c : since) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '%';
    WHORLNODE_FUZZ_CHECK(safe);
  }
}
