// A program run as a shell runs a job on a terminal: a pseudo-terminal of
// a given size whose session leader plays the shell. The job runs in a
// process group of its own in the foreground, so Ctrl-Z typed on the
// terminal stops it for real (the kernel ignores a stop in an orphaned
// process group, so a job straight under the test could not be stopped).
// When it stops, the "shell" takes the terminal back, writes its own
// "Stopped" line as a shell does, and tells the test; continueJob() gives
// the terminal to the job again and sends SIGCONT, as "fg" does.
//
// The job can stop at its pauses: pauseHere() (called in the job, from the
// pause seam) tells the test and waits until the test releases it. A pty
// hands the job's writes to its master side asynchronously, so pauseHere
// also writes a marker on the terminal, behind everything the job wrote
// before it: a pause counts as reached only once its marker has been read,
// and the marker is taken out of the output.
//
// The job starts only after the test has taken the terminal's modes
// (initialModes), so that they are the modes from before the job, however
// soon the job changes them.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace zarn::test {

class PtyJob {
 public:
  // Starts `job` (in the grandchild; it must end the process) with the
  // environment changed by `environment` ("NAME=value", or "NAME" alone to
  // unset it).
  PtyJob(int rows, int columns, const std::vector<std::string>& environment,
         const std::function<void()>& job);
  ~PtyJob();
  PtyJob(const PtyJob&) = delete;
  PtyJob& operator=(const PtyJob&) = delete;

  // Everything the terminal got so far.
  const std::string& output() const { return output_; }

  // Waits (reading the terminal meanwhile) until the job reaches a pause;
  // false when it ended first or nothing came for 20 s.
  bool waitForPause();
  void releasePause();
  // Waits until `text` appears in the output after byte `from`.
  bool waitForOutput(const std::string& text, std::size_t from = 0);
  // Waits until the shell saw the job stop (and wrote its own line).
  bool waitForStop();
  void continueJob();
  // Keys typed on the terminal (Ctrl-Z is "\x1a").
  void type(const std::string& keys);
  void resize(int rows, int columns);
  // The terminal's modes now, and as they were before the job started.
  struct termios modes() const;
  const struct termios& initialModes() const { return initialModes_; }

  // Waits for the job to end; its wait status (from waitpid).
  int finish();

  // In the job: the pause seam's hook.
  static void pauseHere();

 private:
  // Reads the terminal and the shell's reports until `done` or 20 s.
  bool pump(const std::function<bool()>& done);
  // Adds what the terminal got to the output, pause markers taken out.
  void append(const char* bytes, std::size_t size);

  int master_ = -1;
  pid_t shell_ = -1;
  int reports_ = -1;   // from the shell: 'S' stopped, 'E' + status at the end
  int commands_ = -1;  // to the shell: 'F' to continue the job
  int pauses_ = -1;    // from the job: a byte at each pause
  int releases_ = -1;  // to the job: a byte ends the pause
  std::string output_;
  std::string reportBytes_;
  struct termios initialModes_ {};
  int pausesSeen_ = 0;
  int markersSeen_ = 0;
  int pausesTaken_ = 0;
  int stopsSeen_ = 0;
  int stopsTaken_ = 0;
  bool ended_ = false;
  int status_ = -1;
};

}  // namespace zarn::test
