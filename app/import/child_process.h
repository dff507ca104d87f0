// Runs an outside program as a child process: no shell, standard input from /dev/null, standard
// output and error read together, a time limit and a cap on the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace nv {

struct ChildLimits {
  std::chrono::milliseconds time_limit{std::chrono::minutes(30)};
  size_t max_stdout_bytes = 64u << 20;  // more fails the run
  size_t max_stderr_bytes = 1u << 20;   // only the last bytes are kept
};

struct ChildOutput {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
};

// Error codes of run_child.
enum class ChildError { SpawnFailed = 1, TimedOut = 2, OutputTooLarge = 3 };

// Starts `program` with `args` (argv[1..]) in a process group of its own and waits for it. Fails with
// the system's error text (code SpawnFailed) when it cannot start; kills the whole group and fails when
// the time limit passes or standard output grows beyond its cap.
Result<ChildOutput> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ChildLimits& limits = {});

// The usual description of a wait status: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)", "stopped (not terminated) by signal: 19 (SIGSTOP)".
std::string wait_status_text(int wait_status);


}  // namespace nv
