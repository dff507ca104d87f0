// An outside server process for a test: started with its standard output on a pipe, its port read
// from the first line it prints, killed at the end of the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace nv::testing {

class ChildServer {
 public:
  // Runs argv and waits for a line matching `port_pattern` (one capture group: the port).
  ChildServer(std::vector<std::string> argv, const std::string& port_pattern) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    std::regex re(port_pattern);
    char line[1024];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      std::smatch m;
      std::string text(line);
      if (std::regex_search(text, m, re)) {
        port_ = std::stoi(m[1]);
        break;
      }
    }
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace nv::testing
