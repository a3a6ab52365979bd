// Every record of every file of a generated board read and written back:
// each read brings exactly the record's bytes, and afterwards every file is
// byte for byte what it was, opaque bytes included.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "paths_internal.h"

namespace zarn::test {
namespace {

using RoundTrip = BoardTest;

// The length is passed with the pointer, so zero bytes within a record are kept. The record's
// bytes member must be an array, since sizeof gives the length.
template <typename Record>
std::string bytesOf(const Record& record) {
  return std::string(reinterpret_cast<const char*>(record.bytes), sizeof record.bytes);
}

TEST_F(RoundTrip, ReadingAndWritingBackEveryRecordLeavesEveryFileByteIdentical) {
  TempDir out;
  RunResult made =
      runProgram({ZARN_MAKEBOARD_EXE, "--users", "25", "--conferences", "9", "--file-areas", "4",
                  "--messages", "4", "--long-names", "--seed", "3", out.path()},
                 "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string home = out.path() + "/BBS", work = home + "/MWORK";
  const std::string node = home + "/NODE1";
  // Contents by path, taken before the data set opens anything. M0009.TXT is not read below, so
  // its entry shows that it is left alone.
  std::map<std::string, std::string> before;
  for (const char* name :
       {"MCONF.DAT", "FAREA.DAT", "USERS.DAT", "USERS.SUP", "USERS.IDX", "ALIAS.IDX", "M0001.PTR",
        "M0001.IDX", "M0009.PTR", "M0009.IDX", "M0009.TXT"}) {
    before[work + "/" + name] = readFile(work + "/" + name);
  }
  for (const std::string& path :
       {home + "/SYSDAT1.DAT", node + "/SYSDAT2.DAT", node + "/NODE.DAT", node + "/DOORS.TMP"}) {
    before[path] = readFile(path);
  }

  // SYSDAT2.DAT and NODE.DAT are opened by bare name, so the node's directory must be the current
  // one before they are read.
  ASSERT_EQ(::chdir(node.c_str()), 0);
  resetDriveMap();
  readSysDat2();
  EXPECT_EQ(bytesOf(dataSet.sysDat2Record), before[node + "/SYSDAT2.DAT"]);
  writeSysDat2();
  // The home path comes from the record just read. It must be set before loadDataSet, because the
  // paths of the remaining files are formed from it.
  dataSet.homePath = dataSet.sysDat2Record.homePath();
  loadDataSet();
  writeSysDat1();
  readNode();
  writeNode();
  readDoors(".");
  EXPECT_EQ(bytesOf(dataSet.doorsRecord), before[node + "/DOORS.TMP"]);
  writeDoors(".");

  const auto check = [&](const std::string& file, std::int32_t n, const std::string& record) {
    // Records count from 1: record 3 of a 256-byte file begins at byte 512.
    EXPECT_EQ(record, before[work + "/" + file].substr((n - 1) * record.size(), record.size()))
        << file << " record " << n;
  };
  openConferences();
  for (std::int32_t n = 1; n <= countConferences(); ++n) {
    readConference(n);
    check("MCONF.DAT", n, bytesOf(dataSet.conferenceRecord));
    writeConference(n);
  }
  openFileAreas();
  for (std::int32_t n = 1; n <= countFileAreas(); ++n) {
    readFileAreas(n);
    check("FAREA.DAT", n, bytesOf(dataSet.fileAreaRecord));
    writeFileAreas(n);
  }
  for (std::int32_t n = 1; n <= countUsers(); ++n) {
    readUsers(n);
    check("USERS.DAT", n, bytesOf(dataSet.userRecord));
    writeUsers(n);
  }
  // A record of USERS.SUP is not compared when read; a wrong transfer shows in the comparison of
  // whole files at the end.
  for (std::int32_t n = 1; n <= dataSet.userCount; ++n) {
    readUserSup(n);
    writeUserSup(n);
  }
  for (std::int16_t conference : {1, 9}) {
    openMessagePointers(conference);
    openMessageIndex(conference);
    const std::string number = conference == 1 ? "M0001" : "M0009";
    for (std::int32_t n = 1; n <= countMessageIndex(); ++n) {
      readMessageIndex(n);
      check(number + ".IDX", n, bytesOf(dataSet.messageIndexRecord));
      writeMessageIndex(n);
      readMessagePointers(n);
      check(number + ".PTR", n, bytesOf(dataSet.messagePointerRecord));
      writeMessagePointers(n);
    }
    EXPECT_EQ(countMessagePointers(), 4);
    // The data set has one stream for each kind of message file, so both are closed and cleared
    // before the next conference is opened.
    closeStream(dataSet.messagePointersFile);
    closeStream(dataSet.messageIndexFile);
    dataSet.messagePointersFile = dataSet.messageIndexFile = nullptr;
  }
  // The streams are closed before the files are compared with their first contents.
  releaseDataSet();

  for (const auto& [path, bytes] : before) EXPECT_EQ(readFile(path), bytes) << path;
}

}  // namespace
}  // namespace zarn::test
