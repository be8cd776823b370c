// whorlnode-reader-sim: a simulated fingerprint reader on a pseudo-terminal.
//
//   whorlnode-reader-sim [--baud N] [--link PATH] [--control SOCKET]
//       prints the device path on the first line of standard output and runs
//       until SIGINT or SIGTERM, then removes the link and the socket.
//   whorlnode-reader-sim ctl SOCKET <command...>
//       sends one control command (see control.hpp) and prints the answer.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "reader-sim/control.hpp"
#include "reader-sim/simulator.hpp"

namespace {

using whorlnode::reader_sim::Simulator;

int usage() {
  std::fprintf(stderr,
               "usage: whorlnode-reader-sim [--baud N] [--link PATH] [--control SOCKET]\n"
               "       whorlnode-reader-sim ctl SOCKET <command...>\n");
  // Bad usage exits with 2, which sets it apart from the 1 returned for failures at run time.
  return 2;
}

// Empty when the path does not fit together with its terminating NUL, which the copy below
// includes; sun_path has 108 bytes on Linux, so 107 characters is the longest path accepted.
std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int run_client(const std::string& socket_path, const std::vector<std::string>& words) {
  auto addr = socket_address(socket_path);
  if (!addr) return usage();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    std::fprintf(stderr, "cannot reach %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string line;
  // Joins the words with single spaces, so "ctl SOCKET press thumb" sends the line "press thumb".
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  line += '\n';
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // The half-close above shows the server the end of the input; it then closes its side, and that
  // ends this loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::fputs(answer.c_str(), stdout);
  // The exit status follows the text of the answer, so scripts can test a command without parsing
  // its output.
  return answer.starts_with("error") ? 1 : 0;
}

// Serves one control connection: every line gets one answer line.
void serve_client(Simulator& sim, int fd) {
  // Holds bytes that do not yet make a whole line, since one read may end mid-command or bring
  // several commands.
  std::string pending;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Clients are served one at a time on the main thread, so two seconds of silence end the
    // connection; otherwise an idle client would keep run_simulator() from seeing signals and
    // other clients.
    if (::poll(&p, 1, 2000) <= 0) break;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      auto answer = whorlnode::reader_sim::apply_control(sim, pending.substr(0, eol)) + "\n";
      pending.erase(0, eol + 1);
      if (::write(fd, answer.data(), answer.size()) < 0) return;
    }
  }
  // A last command without a newline is still carried out, whether the client ended its input or
  // the wait ran out.
  if (!pending.empty()) {
    auto answer = whorlnode::reader_sim::apply_control(sim, pending) + "\n";
    [[maybe_unused]] auto w = ::write(fd, answer.data(), answer.size());
  }
}

int run_simulator(std::uint32_t baud, const std::string& link, const std::string& control) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the simulator's thread starts, so only the signalfd sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  Simulator sim({.baud = baud});
  if (!link.empty()) {
    struct stat st{};
    // lstat looks at the link itself, so one left by an earlier run is replaced even when its
    // target is gone. Anything else at that path stays, and symlink() then fails.
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
    if (::symlink(sim.device_path().c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "cannot create link %s: %s\n", link.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Stays -1 without --control; the poll below then watches the signal descriptor alone.
  int listener = -1;
  if (!control.empty()) {
    auto addr = socket_address(control);
    if (!addr) return usage();
    ::unlink(control.c_str());
    // The old path had to be unlinked first, because bind() fails on a name that already exists.
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listener, 8) != 0) {
      std::fprintf(stderr, "cannot listen on %s: %s\n", control.c_str(), std::strerror(errno));
      if (!link.empty()) ::unlink(link.c_str());
      return 1;
    }
  }
  // Printed only once the link and the socket exist, so whoever waits for this line can use both
  // at once. The flush matters because standard output is fully buffered when it is a pipe.
  std::printf("%s\n", sim.device_path().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "reader simulator at %s, %u baud%s%s%s%s\n", sim.device_path().c_str(), baud,
               link.empty() ? "" : ", link ", link.c_str(), control.empty() ? "" : ", control ", control.c_str());

  while (true) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(fds, listener >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the listener, so a signal wins over a waiting client. It is not read from the
    // descriptor, as the program ends here anyway.
    if (fds[0].revents) break;
    if (listener >= 0 && (fds[1].revents & POLLIN)) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        serve_client(sim, client);
        ::close(client);
      }
    }
  }
  if (listener >= 0) {
    ::close(listener);
    ::unlink(control.c_str());
  }
  if (!link.empty()) ::unlink(link.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "ctl") {
      // Needs "ctl", the socket and at least one command word.
      if (args.size() < 3) return usage();
      return run_client(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    std::uint32_t baud = 9600;
    std::string link, control;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      // Each option takes a value, so a name in last place is a usage error.
      if (i + 1 >= args.size()) return usage();
      const auto& value = args[++i];
      if (a == "--baud") {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), baud);
        // The number must fill the whole value: "9600x" stops early and is refused, as are a
        // negative number and one too large for 32 bits.
        if (ec != std::errc{} || end != value.data() + value.size()) return usage();
      } else if (a == "--link") {
        link = value;
      } else if (a == "--control") {
        control = value;
      } else {
        return usage();
      }
    }
    return run_simulator(baud, link, control);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
