// The run's counts as JSON, for other tools (a board's web page, scripts):
// written with `zarn --json FILE` beside the report, and replaced like it,
// only when complete (the report's own temporary file, sync and rename).
//
//   {
//     "title": "Demo Board BBS",
//     "time": "2026-12-22T04:15:00+01:00",
//     "users": 250,
//     "conferences": [
//       {"number": 1, "name": "Main Board", "network": "Cobalt Relay", "queued": 70},
//       ...
//     ]
//   }
//
// "title" is the report's title (the configuration's line 1); "time" the
// local time the run started, with its offset from UTC; "users" the users
// scanned; one object per conference in conference order, with the name,
// network and count of its report row. Texts are code page 437 decoded to
// UTF-8 with trailing NULs and spaces removed; quotes, backslashes and
// control characters are escaped, so the file is valid JSON whatever bytes
// the board holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "report.h"

namespace zarn {

struct JsonCounts {
  ReportFile file;
  bool firstConference = true;
  // A stream in place of a file ("-" for standard output, or a name that is
  // a pipe, a FIFO or a device): the counts are held here and written to
  // `streamFd` whole by commitJsonCounts, since such a target cannot be
  // replaced. -1 for a file.
  int streamFd = -1;
  bool ownsStream = false;  // streamFd was opened here (not standard output)
  std::string streamed;
};

// "-": the counts go to standard output.
inline constexpr const char* kJsonToStandardOutput = "-";

// Creates the temporary file for `hostPath`, a path taken as it stands.
// False (errno set) as openReplacement. "-" (kJsonToStandardOutput), and a
// name that is a pipe, a FIFO or a character device (/dev/stdout into a
// pipe), make a stream instead, opened for writing at once (without
// waiting for a FIFO's reader: ENXIO when there is none).
bool openJsonCounts(const std::string& hostPath, JsonCounts& json);

// The two halves of openJsonCounts, as prepareReport and createReportFile:
// the first opens a stream at once but only finds where a file goes and
// whether it can go there; the second creates the file's temporary file
// (and does nothing for a stream).
bool prepareJsonCounts(const std::string& hostPath, JsonCounts& json);
bool createJsonCounts(JsonCounts& json);

// Whether the counts go to the file standard output is.
bool jsonToStandardOutput(const JsonCounts& json);

// The object's opening: the title, the time of the run, the users scanned.
void writeJsonHeading(JsonCounts& json, std::string_view title, std::time_t runTime,
                      std::int64_t users);

// One conference, after the heading, in conference order.
void writeJsonConference(JsonCounts& json, std::int32_t number, std::string_view name,
                         std::string_view network, std::uint32_t count);

// Closes the object and replaces the file, or writes it whole to the
// stream. False (errno set) when any step failed; a previous file is then
// untouched.
bool commitJsonCounts(JsonCounts& json);

void discardJsonCounts(JsonCounts& json);

// A board text as a JSON string, quotes included: code page 437 decoded,
// trailing NULs and spaces removed, escaped.
std::string jsonText(std::string_view cp437);

// `when` as local time in RFC 3339 form: 2026-12-22T04:15:00+01:00.
std::string jsonTime(std::time_t when);

}  // namespace zarn
