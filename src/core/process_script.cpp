#include "core/process_script.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"

#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"

bool is_valid_process_command(const std::string& fun, int num, const std::string& target) {
  return (fun == "reset" || fun == "add") && num >= 1 && num <= 9 && program_role().accepts_process_front_type(target);
}

namespace {

// The front blocks its stop signals in every thread (one thread waits for
// them); a script it starts must not inherit that, or it could not be
// stopped itself. Async-signal-safe: called between fork and exec.
void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

bool execute_bash(std::string fun, int num, std::string target) {
  if (!is_valid_process_command(fun, num, target)) {
    ConsoleErr() << "[execute_bash] refused: action \"" << fun << "\", number " << num << ", target \"" << target
                 << "\"" << '\n';
    return false;
  }
  const std::string script = FRONT_PATH + "/bin/set_process.sh";
  const std::string number = std::to_string(num);
  char line[256];
  std::snprintf(line, sizeof(line), "%s %s %s %s &", script.c_str(), fun.c_str(), number.c_str(), target.c_str());
  ConsoleOut() << "command:" << line << '\n';

  // The script is read by the shell, so it needs no "#!" line and no
  // execute bit; a script the shell cannot read is reported here instead
  // of by a child nobody waits for.
  if (access(script.c_str(), R_OK) != 0) {
    ConsoleErr() << "[execute_bash] cannot start " << script << ": " << std::strerror(errno) << '\n';
    return false;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  static const char kShell[] = "/bin/sh";
  char* const args[] = {const_cast<char*>(kShell), const_cast<char*>(script.c_str()),
                        const_cast<char*>(fun.c_str()), const_cast<char*>(number.c_str()),
                        const_cast<char*>(target.c_str()), nullptr};
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ConsoleErr() << "[execute_bash] cannot start " << script << ": pipe: " << std::strerror(errno) << '\n';
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    ConsoleErr() << "[execute_bash] cannot start " << script << ": fork: " << std::strerror(err) << '\n';
    return false;
  }
  if (child == 0) {
    // The intermediate child ends at once; the script runs in a grandchild
    // that init (or the sub-reaper) reaps, so the front never waits for it
    // and leaves no zombie.
    close(report[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      unblock_all_signals();
      execv(kShell, args);
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    if (grandchild < 0) {
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    ConsoleErr() << "[execute_bash] cannot start " << kShell << " " << script << ": " << std::strerror(err)
                 << '\n';
    return false;
  }
  return true;
}

namespace {

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

ScriptOutcome not_run(std::string why) {
  ScriptOutcome out;
  out.why = std::move(why);
  console_error("[execute_bash] " + out.why);
  return out;
}

}  // namespace

ScriptOutcome run_process_script(const std::string& fun, int num, const std::string& target,
                                 std::chrono::milliseconds wait,
                                 std::function<void(const std::string& why)> on_late_failure) {
  if (!is_valid_process_command(fun, num, target)) {
    return not_run("refused: action \"" + fun + "\", number " + std::to_string(num) + ", target \"" + target + "\"");
  }
  const std::string script = FRONT_PATH + "/bin/set_process.sh";
  const std::string number = std::to_string(num);
  console_line("command:" + script + " " + fun + " " + number + " " + target + " &");
  if (access(script.c_str(), R_OK) != 0) return not_run("cannot start " + script + ": " + std::strerror(errno));
  static const char kShell[] = "/bin/sh";
  char* const args[] = {const_cast<char*>(kShell), const_cast<char*>(script.c_str()), const_cast<char*>(fun.c_str()),
                        const_cast<char*>(number.c_str()), const_cast<char*>(target.c_str()), nullptr};
  // A failed exec is reported through this pipe; a successful one closes it
  // empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return not_run("cannot start " + script + ": pipe: " + std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return not_run("cannot start " + script + ": fork: " + std::strerror(err));
  }
  if (child == 0) {
    close(report[0]);
    unblock_all_signals();
    execv(kShell, args);
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  if (n > 0) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return not_run(std::string("cannot start ") + kShell + " " + script + ": " + std::strerror(err));
  }
  Clock& clock = process_clock();
  const std::uint64_t until = clock.monotonic_ms() + static_cast<std::uint64_t>(wait.count());
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ScriptOutcome{true, {}};
      return not_run(script + " failed: " + status_text(status));
    }
    if (done < 0 && errno != EINTR) return not_run(script + " lost: " + std::strerror(errno));
    if (clock.monotonic_ms() >= until) break;
    clock.sleep_for(std::chrono::milliseconds(50), nullptr);
  }
  // Still running: it goes on without the caller, and is reaped (and a
  // failure reported) when it ends.
  try {
    std::thread([child, script, report = std::move(on_late_failure)] {
      int st = 0;
      while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
      const std::string why = script + " failed after the wait: " + status_text(st);
      console_error("[execute_bash] " + why);
      if (report) report(why);
    }).detach();
  } catch (const std::system_error& e) {
    // The script runs all the same; nobody will hear how it ends.
    const std::string why = script + " still running, its end cannot be watched: " + e.what();
    console_error("[execute_bash] " + why);
    if (on_late_failure) on_late_failure(why);
  }
  return ScriptOutcome{true, {}};
}
