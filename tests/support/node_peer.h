// A node under an emulator, as a real second process: the stand-in
// zarn-emulator-peer (tests/support/emulator_peer.cc), stepped one command
// at a time. Each call returns the peer's answer line once the DOS call it
// stands for has been made ("ok 5", "error 20"), so a test knows what the
// node holds when it goes on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zarn::test {

class NodePeer {
 public:
  // Starts `program` as a node under `emulator` ("dosbox", "dosbox-x",
  // "dosemu2"); for dosemu2 with `lockDirectory` as its lock directory.
  // `beforeExec`, when given, runs in the child first (to drop
  // privileges). Throws std::runtime_error when it cannot be started.
  NodePeer(const std::string& program, const std::string& emulator,
           const std::string& lockDirectory = "", const std::function<bool()>& beforeExec = {});
  ~NodePeer();  // quits the peer (its handles close) and reaps it
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Sends one command line and returns the answer line (without its line
  // end); throws when the peer is gone or gives no answer within a minute.
  std::string call(const std::string& command);
  // Sends a line without waiting for an answer (the start of an "io" loop
  // that runs until the next line).
  void send(const std::string& line);
  // Reads one answer line (after send).
  std::string answer();

  // "open PATH ACCESS SHARING": the handle number, or -DOS error code.
  int open(const std::string& path, const std::string& access, const std::string& sharing);

  pid_t pid() const { return pid_; }
  // Ends the peer at once with SIGKILL, as a node killed mid-call.
  void kill();

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffered_;
};

}  // namespace zarn::test
