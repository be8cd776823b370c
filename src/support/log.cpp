/*
 * Turns log events into single UTC lines and writes them to standard output through an spdlog
 * logger. The filter, the logger and the captured records sit in one State behind one mutex.
 * write() stores the event for a live Capture first, then asks the filter, and formats and writes
 * the line under the same lock, so lines come out whole and in order. Text is escaped on the way
 * into the line, while captured records keep it raw.
 */
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "support/encoding.hpp"

namespace whorlnode::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// Leaves out "=", "," and white space, which separate the parts of a directive.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The mutex guards the other members. captures counts the live Capture objects, which all share
// the one captured list.
struct State {
  std::mutex mutex;
  // In force until init() or set_filter() replaces it, so events logged earlier are filtered too.
  Filter filter = Filter::default_filter();
  std::shared_ptr<spdlog::logger> out;
  int captures = 0;
  std::vector<Record> captured;
};

// Built on first use, so logging also works from the constructors of other static objects.
State& state() {
  static State s;
  return s;
}

// Mirrors captures > 0 so that enabled() can answer without the mutex during a capture; write()
// checks captures itself under the lock.
std::atomic<bool> g_capturing{false};

std::shared_ptr<spdlog::logger> make_stdout_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("whorlnode", sink);
  // format_line() has already put time, level and target into the text, so spdlog adds nothing.
  // Its own level is fully open because Filter has decided by then.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Characters that are valid UTF-8 but would let outside text break or
// disguise a line: C1 controls, the line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates.
bool deceptive(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Appends `text` so that the line stays one line of valid UTF-8 whatever the
// text holds (payload fragments, topics, CouchDB bodies and reader bytes all
// come from outside): an invalid byte becomes \xNN, a control character \n,
// \r, \t or \xNN, a deceptive character \uNNNN, and a backslash is
// doubled so that no escape is ambiguous. Inside quotes a quote is escaped too.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_byte = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += quoted ? "\\\"" : "\""; break;
        default:
          // An escape byte, 0x1b, comes out as the four characters \x1b.
          if (c < 0x20 || c == 0x7f) hex_byte(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = support::utf8_sequence_at(text, i, cp);
    if (len == 0) {
      // Steps over one byte only, so a valid character right after a broken one is still read from
      // its start.
      hex_byte(c);
      ++i;
    } else if (deceptive(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, quoted);
  return out;
}

// A value is quoted when it is empty, holds a separator of the line (space,
// quote, "="), or anything that had to be escaped.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  // These three pass through unquoted escaping unchanged, so the comparison below would miss them.
  if (std::any_of(v.begin(), v.end(), [](unsigned char c) { return c == ' ' || c == '"' || c == '='; })) return true;
  // Any difference means something was escaped: a\b turns into a\\b and is therefore quoted.
  return escaped(v, false) != v;
}

void append_value(std::string& out, const Field& f) {
  if (!f.quoted || !needs_quotes(f.value)) {
    append_escaped(out, f.value, false);
    return;
  }
  out += '"';
  append_escaped(out, f.value, true);
  out += '"';
}

}  // namespace

// Names are padded to five characters so that the targets line up. The final "?" covers a value
// outside the enum.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: return "  OFF";
  }
  return "?";
}

// Splits at commas and trims each item. Empty items are skipped, but one malformed item rejects
// the whole text, and so does a text with no directive at all, such as ",". In "debug, whorlnode =
// warn" the first item is stored with an empty target, the second as whorlnode at warn.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Either a bare level, or a bare target meaning "everything" for it.
      if (auto lvl = parse_level(item)) {
        // Level names are tried before targets, so a target called "info" has to be written with
        // "=".
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto lvl = parse_level(trim(item.substr(eq + 1)));
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// Dereferences without a check, so kDefaultDirectives must stay parseable when it is edited.
Filter Filter::default_filter() { return *parse(kDefaultDirectives); }

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The "::" test keeps the match on whole segments: whorlnode covers whorlnode::driver but not
    // whorlnode2.
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() && target.starts_with(d.target) &&
                    target.substr(d.target.size()).starts_with("::"));
    if (!matches) continue;
    // Later directives of equal specificity override earlier ones.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || best->level == Level::off) return false;
  // Relies on the enum running from trace up to error: warn (3) passes a directive at info (2),
  // debug (1) does not.
  return level >= best->level;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
}

void init(Filter filter) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  // A repeated init() swaps the filter and keeps the existing logger.
  if (!s.out) s.out = make_stdout_logger();
}

bool enabled(std::string_view target, Level level) {
  // A capture wants events the filter would drop, so WLOG has to go on to write() for them.
  if (g_capturing.load(std::memory_order_relaxed)) return true;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.filter.enabled(target, level);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  // The part left after cutting to whole seconds: 12.345 s gives secs 12 and ms 345.
  auto ms = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}: {}",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, ms, level_name(level), target, escaped(message, false));
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Comes before the filter check, so that dropped events are recorded as well.
  if (s.captures > 0)
    s.captured.push_back(Record{level, std::string(target), std::string(message),
                                std::vector<Field>(fields)});
  if (!s.filter.enabled(target, level)) return;
  if (!s.out) s.out = make_stdout_logger();
  // Sent at spdlog's info level whatever the event's level, which is already in the text. The line
  // goes in as a plain string, so braces in it are not read as format placeholders.
  s.out->info(format_line(level, target, message, std::vector<Field>(fields)));
}

// When a name occurs twice, the first field wins.
std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Only the outermost Capture starts with an empty list; a nested one also sees what was recorded
  // before it.
  if (s.captures++ == 0) s.captured.clear();
  g_capturing = true;
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The last Capture to go ends the recording, whichever order they are destroyed in.
  if (--s.captures == 0) {
    g_capturing = false;
    s.captured.clear();
  }
}

std::vector<Record> Capture::records() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Returns a copy made under the lock, so the caller can walk it while other threads log.
  return s.captured;
}

std::vector<Record> Capture::find(std::string_view message) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.message == message) out.push_back(r);
  return out;
}

// Empties the shared list, so other live Captures lose their records too.
void Capture::clear() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.captured.clear();
}

}  // namespace whorlnode::log
