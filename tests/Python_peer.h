// Runs one of the tests' Python 3 peers (tests/<script>) with its
// arguments, as a program started with an argument list: no shell.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// The peer's exit code; 127 when Python cannot start.
inline int Run_python_peer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"python3", std::string(PXR_TESTS_DIR) + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return 127;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
