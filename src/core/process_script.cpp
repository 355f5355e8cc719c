#include "core/process_script.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/process_globals.h"

bool is_valid_process_command(const std::string& fun, int num, const std::string& target) {
  return (fun == "reset" || fun == "add") && num >= 1 && num <= 9 && (target == "velmora" || target == "all");
}

void execute_bash(std::string fun, int num, std::string target) {
  if (!is_valid_process_command(fun, num, target)) {
    std::cerr << "[execute_bash] refused: action \"" << fun << "\", number " << num << ", target \"" << target
              << "\"" << std::endl;
    return;
  }
  const std::string script = FRONT_PATH + "/bin/set_process.sh";
  const std::string number = std::to_string(num);
  char line[256];
  std::snprintf(line, sizeof(line), "%s %s %s %s &", script.c_str(), fun.c_str(), number.c_str(), target.c_str());
  std::cout << "command:" << line << std::endl;

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  char* const args[] = {const_cast<char*>(script.c_str()), const_cast<char*>(fun.c_str()),
                        const_cast<char*>(number.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t child = fork();
  if (child < 0) {
    std::perror("[execute_bash] fork");
    return;
  }
  if (child == 0) {
    // The intermediate child ends at once; the script runs in a grandchild
    // that init (or the sub-reaper) reaps, so the front never waits for it
    // and leaves no zombie.
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execv(args[0], args);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}
