// An oracle of the report a board must give, computed from the board's
// files alone, and a comparison of reports that shows where they differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testutil.h"

namespace zarn::test {

// The settings as the oracle knows them.
struct Codes {
  std::string title, clear = "@CLS@", pause = "@PAUSE@";
  std::string colour[9];  // colour[1] .. colour[8]
};

// The report that a board's files must give, computed from the files alone.
inline std::string expectedReport(const std::string& home, bool configGiven, const Codes& codes) {
  const std::string work = home + "/MWORK";
  const std::string conferences = readFile(work + "/MCONF.DAT");
  const std::string sup = readFile(work + "/USERS.SUP");
  const long conferenceCount = static_cast<long>(conferences.size() / 256);
  const long fileAreas = static_cast<long>(readFile(work + "/FAREA.DAT").size() / 1280);
  const long users = static_cast<long>(readFile(work + "/USERS.DAT").size() / 256);
  const long recordSize = conferenceCount * 10 + fileAreas * 2;

  auto centred = [](const std::string& text) {
    return std::string(static_cast<std::size_t>(39 - static_cast<long>(text.size()) / 2), ' ') +
           text + "\r\n";
  };
  auto text = [&](long record, long offset) {
    const char* start = conferences.data() + record * 256 + offset;
    return std::string(start, strnlen(start, static_cast<std::size_t>(256 - offset)));
  };
  std::string out;
  char line[1024];
  if (configGiven) out += codes.clear + "\r\n" + codes.colour[1];
  out += centred("Queue List");
  if (configGiven) out += codes.colour[2] + centred("for") + codes.colour[3] + centred(codes.title);
  out += "\r\n";
  std::snprintf(line, sizeof line, " %sConf #     %sConference%31s%sNetwork%12s%s# Users\r\n",
                codes.colour[5].c_str(), codes.colour[6].c_str(), "", codes.colour[7].c_str(), "",
                codes.colour[8].c_str());
  out += line;
  out += codes.colour[4] + std::string(80, '-') + "\r\n";
  for (long c = 0; c < conferenceCount; ++c) {
    long count = 0;
    for (long u = 0; u < users; ++u) {
      const unsigned char* entry =
          reinterpret_cast<const unsigned char*>(sup.data()) + u * recordSize + c * 10;
      if (entry[0] + 256 * entry[1] == 1) ++count;
    }
    std::snprintf(line, sizeof line, "  %s%-6ld    %s%-40s %s%-19s %s%-5ld\r\n",
                  codes.colour[5].c_str(), c + 1, codes.colour[6].c_str(), text(c, 20).c_str(),
                  codes.colour[7].c_str(), text(c, 61).c_str(), codes.colour[8].c_str(), count);
    out += line;
  }
  out += "\r\n\r\n";
  if (configGiven) out += codes.pause;
  return out;
}

// Compares two reports and, when they differ, shows where instead of both
// files whole.
inline ::testing::AssertionResult sameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << at << "\n  actual:   ..." << ::testing::PrintToString(actual.substr(from, 120))
         << "\n  expected: ..." << ::testing::PrintToString(expected.substr(from, 120));
}

}  // namespace zarn::test
