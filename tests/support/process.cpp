#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <thread>

extern char** environ;

namespace whorlnode::testing {

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string source_dir() { return WHORLNODE_SOURCE_DIR; }
std::string binary_dir() { return WHORLNODE_BINARY_DIR; }
std::string tools_dir() {
  if (const char* d = std::getenv("WHORLNODE_TOOLS_DIR")) return d;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/corva-whorlnode";
}

namespace {

// Every child still running, so that none outlives the test program: one
// held by an object that is never destroyed (a fixture shared by the whole
// program) or by a test that ended in abort() is killed at the exit. The
// slots are plain atomics because a signal handler reads them.
constexpr std::size_t kMaxChildren = 256;
std::array<std::atomic<pid_t>, kMaxChildren> live_children{};
std::atomic<pid_t> children_owner{0};  // the process that started them (not a fork of it)

void kill_live_children() {
  if (children_owner.load() != ::getpid()) return;
  for (auto& slot : live_children) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    ::kill(-pid, SIGKILL);  // its process group: what it started in turn
    ::kill(pid, SIGKILL);
  }
}

struct sigaction previous_abort_action;

void on_abort(int sig) {
  kill_live_children();
  ::sigaction(sig, &previous_abort_action, nullptr);
  ::raise(sig);
}

void remember_child(pid_t pid) {
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    children_owner = ::getpid();
    std::atexit(kill_live_children);
    // A failed check of a sanitizer ends in abort(), past every destructor.
    struct sigaction action {};
    action.sa_handler = on_abort;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, &previous_abort_action);
  });
  for (auto& slot : live_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget_child(pid_t pid) {
  for (auto& slot : live_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  log_path_ = options.log_path;
  if (log_path_.empty()) {
    char tmpl[] = "/tmp/whorlnode-child-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    log_path_ = tmpl;
    own_log_ = true;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    bool drop = options.env.contains(name);
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // Marks everything started from this build's tests (and what that starts
  // in turn), so that scripts/check-leftovers finds what outlived a test.
  env_strings.push_back(std::string(kStartedByVariable) + "=" + binary_dir());

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The parent-death signal follows the thread that forked, not the
  // process; only a child of the main thread may have it, or it would die
  // with a helper thread.
  const pid_t parent = ::getpid();
  const bool from_main_thread = ::gettid() == parent;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Killed with the test program even when it was killed itself. (A
    // program that changes its user loses this, so the test brokers are
    // told to keep theirs; the list above covers it on the program's own
    // exit.)
    if (from_main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
    }
    int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  remember_child(pid_);
}

// A log file of its own goes with it: every suite run starts some thousand
// children, whose logs were left in /tmp.
ChildProcess::~ChildProcess() {
  kill_now();
  if (own_log_) ::unlink(log_path_.c_str());
}

bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    forget_child(pid_);
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(-pid_, SIGKILL);  // the whole process group (node spawns helpers)
    ::kill(pid_, SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return output().find(needle) != std::string::npos;
}

}  // namespace whorlnode::testing
