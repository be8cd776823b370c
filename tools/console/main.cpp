// whorlnode-console: the site's web console. `whorlnode-console --help`
// lists the options; `whorlnode-console passwd USER` sets an account.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "console/accounts.hpp"
#include "console/server.hpp"
#include "console/settings.hpp"
#include "console/site.hpp"
#include "mqtt/connect_security.hpp"

namespace {

using namespace whorlnode::console;

// 2 is for a command line that cannot be parsed, 1 for whatever fails after that.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "whorlnode-console: %s\n", text.c_str());
  return code;
}

// One line from the terminal with its echo off, the prompt on stderr.
std::optional<std::string> ask_hidden(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  // This fails when standard input is no terminal; the line is then read with nothing switched or
  // restored.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (terminal) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The result is only kept here and examined after the echo is back on, so that end of input does
  // not leave the terminal silent.
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The Enter that ended the line was not echoed either, so the cursor is still behind the
    // prompt.
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  return line;
}

// On a terminal the password is asked for twice, since a typing error would go unseen. Nothing is
// written before set_password, so each earlier return leaves the accounts as they were.
int passwd(const Passwd& p) {
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    auto first = ask_hidden(("password for " + p.user + ": ").c_str());
    if (!first) return fail(kFailed, "no password given");
    auto second = ask_hidden("the same again: ");
    if (!second) return fail(kFailed, "no password given");
    if (*first != *second) return fail(kFailed, "the two passwords differ; nothing changed");
    password = std::move(*first);
  } else {
    // From a script: one line on standard input.
    if (!std::getline(std::cin, password)) return fail(kFailed, "no password on standard input");
    // getline drops only the '\n'; a line ending in "\r\n" would otherwise make the '\r' part of
    // the password.
    if (password.ends_with('\r')) password.pop_back();
  }
  auto done = set_password(p.users_file, p.user, p.role, password);
  if (!done) return fail(kFailed, done.error());
  std::printf("whorlnode-console: %s's password set in %s\n", p.user.c_str(), p.users_file.c_str());
  return 0;
}

// An accounts file that cannot be loaded ends the run, as does a site or server that does not
// start. Open file permissions, an empty accounts file or a missing page only bring a warning.
int serve(const Serve& s) {
  for (const auto& warning : s.warnings) std::fprintf(stderr, "whorlnode-console: warning: %s\n", warning.c_str());
  auto accounts = load_accounts(s.server.users_file);
  if (!accounts) return fail(kFailed, accounts.error());
  if (readable_by_others(s.server.users_file))
    std::fprintf(stderr, "whorlnode-console: warning: %s is readable by group or others; chmod 600 it\n",
                 s.server.users_file.c_str());
  if (accounts->size() == 0)
    std::fprintf(stderr, "whorlnode-console: warning: %s holds no account; add one with whorlnode-console passwd USER\n",
                 s.server.users_file.c_str());

  std::error_code ec;
  if (!std::filesystem::is_regular_file(s.server.web_dir / "index.html", ec))
    std::fprintf(stderr, "whorlnode-console: warning: %s holds no index.html; name the page's folder with --web\n",
                 s.server.web_dir.c_str());

  // The signals are waited for below; every thread started from here on
  // inherits them blocked.
  sigset_t stop_signals;
  // This must come before open_site and Server::start: a thread with these signals unblocked could
  // receive one, and its default action would end the process without the orderly stop below.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto site = open_site(s.site);
  if (!site) return fail(kFailed, site.error().message);
  auto server = Server::start(s.server, std::move(*accounts), **site);
  if (!server) return fail(kFailed, server.error());
  std::printf("whorlnode-console: serving %s\n", (*server)->url().c_str());

  int signal = 0;
  // sigwait takes the signal as an ordinary return value, so the shutdown runs as normal code
  // without the limits of a signal handler.
  sigwait(&stop_signals, &signal);
  (*server)->stop();
  // The server was started on this site and goes first, so that it never works with a site already
  // destroyed.
  server->reset();
  site->reset();
  return 0;
}

// Follows the link to the running executable, so the folder does not depend on where the program
// was started; if the link cannot be read, the current folder serves instead.
std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  whorlnode::mqtt::keep_openssl_until_exit();
  // The "serving" line must reach a pipe as soon as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Tells an unset variable, which gives none, from one set to an empty text.
  const Env env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto command = parse_console_command_line(args, env, program_dir());
  if (!command) return fail(kUsage, command.error() + " (see whorlnode-console --help)");
  try {
    if (std::holds_alternative<ShowHelp>(*command)) {
      std::fputs(console_usage_text().c_str(), stdout);
      return 0;
    }
    if (auto* p = std::get_if<Passwd>(&*command)) return passwd(*p);
    return serve(std::get<Serve>(*command));
  } catch (const std::exception& e) {
    return fail(kFailed, e.what());
  }
}
