#pragma once
// Structured logging: one line per event on standard output with time, level,
// target, message and named fields. A filter decides per target and level what
// is written; tests can capture every record regardless of the filter.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace whorlnode::log {

enum class Level : std::uint8_t { trace = 0, debug, info, warn, error, off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"

// One named field of a log event. Values are kept as text; `quoted` marks
// values that came from strings so that the line can quote them when needed.
struct Field {
  std::string name;
  std::string value;
  bool quoted = false;

  Field(std::string_view n, std::string_view v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v), quoted(true) {}
  Field(std::string_view n, const char* v) : name(n), value(v), quoted(true) {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
};

// Filter directives such as "whorlnode=debug,whorlnode::driver::transport=trace"
// or a bare level ("debug") that applies to every target. The most specific
// matching target wins; a target matches a directive when it equals it or
// continues it with "::". Targets matching nothing are off unless a bare level
// is given.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  // The built-in default: info for the service's targets, warn for the MQTT
  // library's own target.
  static Filter default_filter();
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };
  std::vector<Directive> directives_;
};

inline constexpr std::string_view kDefaultDirectives =
    "corva_whorlnode=info,whorlnode=info,paho=warn";

// The application shell's target. Detection logs its one operator-facing
// decision (a baud override) under it as well.
inline constexpr std::string_view kShellTarget = "corva_whorlnode";

// Installs the stdout writer with the filter the configuration settled on.
void init(Filter filter);
void set_filter(Filter filter);

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one event as a line (without the trailing newline); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields);

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a field, if the record has it.
  std::optional<std::string> field(std::string_view name) const;
};

// While a Capture exists every event is recorded (whatever the filter says)
// in addition to being written as usual. Used by tests to check log lines.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message` exactly.
  std::vector<Record> find(std::string_view message) const;
  bool contains(std::string_view message) const { return !find(message).empty(); }
  void clear();
};

}  // namespace whorlnode::log

// Skips building the fields when the event would be dropped anyway.
#define WLOG(level, target, message, ...)                                        \
  do {                                                                           \
    if (::whorlnode::log::enabled((target), (level)))                            \
      ::whorlnode::log::write((level), (target), (message), {__VA_ARGS__});      \
  } while (0)
#define WLOG_TRACE(target, message, ...) WLOG(::whorlnode::log::Level::trace, target, message, __VA_ARGS__)
#define WLOG_DEBUG(target, message, ...) WLOG(::whorlnode::log::Level::debug, target, message, __VA_ARGS__)
#define WLOG_INFO(target, message, ...) WLOG(::whorlnode::log::Level::info, target, message, __VA_ARGS__)
#define WLOG_WARN(target, message, ...) WLOG(::whorlnode::log::Level::warn, target, message, __VA_ARGS__)
#define WLOG_ERROR(target, message, ...) WLOG(::whorlnode::log::Level::error, target, message, __VA_ARGS__)
