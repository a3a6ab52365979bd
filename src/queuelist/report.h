// The Queue List report file and its format.
//
// The report is never written in place: it goes to a new file beside the
// target, which is flushed to disk and renamed over the target only when the
// whole report is in it. A node showing the list meanwhile shows the
// previous one, and a run that fails (fatal error, signal, full disk) leaves
// the previous report as it was and no temporary file behind. A run that was
// killed outright (SIGKILL, a crash) cannot remove its file: the next run
// that writes in that directory removes it, once that process no longer
// exists and no run holds the file's mark (a lock on its first byte, which a
// run holds on its own temporary file while it writes it, for the runs that
// cannot see its process: another PID namespace, another host).
//
// The replace itself is shareio's (zarn/atomicfile.h). Every system call on
// the report goes through systemCalls(), so tests can make any of them fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings.h"
#include "zarn/atomicfile.h"

namespace zarn {

// The report's temporary file (zarn/atomicfile.h) and the bytes on their way
// into it.
struct ReportFile : AtomicFile {
  std::string buffer;   // bytes not yet written
  off_t offset = 0;     // where the buffer goes in the file
  bool failed = false;  // a write failed; the report cannot be committed
};

// Finds where the report named `outputName`, a board path or a host path,
// goes, and checks that it can go there, creating nothing
// (prepareAtomicFile): false (errno set) for an empty name, a directory that
// does not exist or takes no new file, a target that is a directory, a
// device, a FIFO or a socket.
bool prepareReport(const char* outputName, ReportFile& report);

// The same for a host path taken as it stands (no drive letters, no
// matching of names ignoring case): any other file that is replaced only
// when complete, such as the JSON counts.
bool prepareReplacement(const std::string& hostPath, ReportFile& report);

// Creates the prepared report's temporary file, first removing what runs
// which no longer exist left in its directory (".NAME.PID-N.new", regular
// files that no run holds marked), and marks it as its own. SIGINT, SIGTERM,
// SIGHUP and SIGPIPE are held back from the create until the file is
// registered for removal by discardReportFromSignal. False (errno set) when
// it cannot be created.
bool createReportFile(ReportFile& report);

// prepareReport and createReportFile in one, and the same for a host path.
bool openReport(const char* outputName, ReportFile& report);
bool openReplacement(const std::string& hostPath, ReportFile& report);

// Appends bytes exactly as given; the buffer goes to the file as it fills.
void reportWrite(ReportFile& report, std::string_view bytes);

// Writes everything, syncs it to disk, gives it the owner, group and
// permissions of the report it replaces (or those of an ordinary new file;
// see commitAtomicFile for what is kept by whom) and renames it over the
// target. False when any step failed (failedStep says which: write for a
// failed write of the buffer too); the temporary file is then gone and the
// previous report untouched.
bool commitReport(ReportFile& report);

// Whether the two would replace one file (the same name, or names of one
// file).
bool sameTarget(const ReportFile& a, const ReportFile& b);

// Closes and removes the temporary file; the target is left as it was.
void discardReport(ReportFile& report);

// Removes the temporary files of the reports being written, if any, with
// nothing but unlink(2): for signal handlers.
void discardReportFromSignal();

// --- The format. Every line ends in CR LF; settings go out byte for byte.

// The centred line: 39 - floor(n / 2) spaces, the text and the line end.
void writeCentred(const char* text, ReportFile& report);

// The clear line, heading, "for" and title lines (those that the presence
// of a configuration argument asks for), the blank line, the column header
// and the rule.
void writeHeading(const ReportSettings& settings, bool configGiven, ReportFile& report);

// The conference rows of one run. What every row shares (the colour codes
// with the spaces around them) is put together once; each row is then built
// with a few copies straight into the report's buffer.
class ConferenceRows {
 public:
  explicit ConferenceRows(const ReportSettings& settings);
  // One conference row. `name` and `network` are the record's texts (of the
  // given lengths); a field longer than its column pushes the rest of the
  // row to the right.
  void write(std::int32_t number, std::string_view name, std::string_view network,
             std::uint32_t count, ReportFile& report) const;

 private:
  // A row with a field longer than its column.
  void writeLongRow(std::string_view numberText, std::string_view name, std::string_view network,
                    std::string_view countText, std::string& out) const;

  // The columns of the number, the name, the network and the count.
  static constexpr std::size_t kNumberWidth = 6, kNameWidth = 40, kNetworkWidth = 19,
                               kCountWidth = 5;
  std::string lead_, afterNumber_, afterName_, afterNetwork_;
  std::string blank_;  // a row whose fields are all blank
  std::size_t nameAt_ = 0, networkAt_ = 0, countAt_ = 0;
};

// Two line ends and, with a configuration argument, the pause code.
void writeTrailer(const ReportSettings& settings, bool configGiven, ReportFile& report);

}  // namespace zarn
