/*
 * Starts the peer with its standard input and output on two pipes and exchanges text lines with
 * it. The constructor forks, execs and then blocks until the peer has answered "pid", so a
 * constructed object has a running peer. A call is a send followed by an answer, and bytes read
 * past one line wait in buffered_ for the next answer. The destructor asks the peer to quit and
 * kill() forces it; both close the pipes and reap the process.
 */
#include "node_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zarn::test {

NodePeer::NodePeer(const std::string& program, const std::string& emulator,
                   const std::string& lockDirectory, const std::function<bool()>& beforeExec) {
  int down[2], up[2];
  // Close-on-exec drops the original pipe ends when the peer is executed; the copies made by dup2
  // do not carry the flag and stay open.
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = {program, emulator};
  if (!lockDirectory.empty()) {
    arguments.push_back("--lock-dir");
    arguments.push_back(lockDirectory);
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(down[0], STDIN_FILENO);
    ::dup2(up[1], STDOUT_FILENO);
    // _exit keeps the child from running the exit handlers it inherited from the test process.
    if (beforeExec && !beforeExec()) ::_exit(126);
    // The pointers lead into the strings of `arguments`, which must stay unchanged until execv;
    // the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  toPeer_ = down[1];
  fromPeer_ = up[0];
  // The first answer tells that the peer runs (and who it is).
  const std::string started = call("pid");
  if (started.rfind("ok ", 0) != 0) throw std::runtime_error("the peer did not start: " + started);
}

NodePeer::~NodePeer() {
  if (pid_ <= 0) return;
  static const char quit[] = "quit\n";
  if (::write(toPeer_, quit, sizeof quit - 1) < 0) {
    // gone already; reaped below
  }
  ::close(toPeer_);
  ::close(fromPeer_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void NodePeer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::close(toPeer_);
  ::close(fromPeer_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second kill() and the destructor return at once, so that no descriptor is closed
  // twice.
  pid_ = -1;
}

void NodePeer::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(toPeer_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the peer is gone (writing '" + line + "')");
    done += static_cast<std::size_t>(n);
  }
}

std::string NodePeer::answer() {
  for (;;) {
    // If "ok 5\nok" has arrived, "ok 5" is returned and "ok" stays until the rest of its line
    // comes.
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    struct pollfd ready = {fromPeer_, POLLIN, 0};
    // The minute starts again after each chunk: it limits silence, not the whole answer.
    const int polled = ::poll(&ready, 1, 60000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) throw std::runtime_error("the peer gave no answer within a minute");
    char chunk[4096];
    const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the peer is gone");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string NodePeer::call(const std::string& command) {
  send(command);
  return answer();
}

int NodePeer::open(const std::string& path, const std::string& access, const std::string& sharing) {
  const std::string reply = call("open " + path + " " + access + " " + sharing);
  if (reply.rfind("ok ", 0) == 0) return std::atoi(reply.c_str() + 3);
  // Error codes are hexadecimal: "error 20" gives -32, while "ok 5" gives 5.
  if (reply.rfind("error ", 0) == 0)
    return -static_cast<int>(std::strtol(reply.c_str() + 6, nullptr, 16));
  throw std::runtime_error("unexpected answer to open: " + reply);
}

}  // namespace zarn::test
