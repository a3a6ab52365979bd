// loadDataSet and the whole Queue List scan on a board cut from the input,
// checked against a model of what the files say.
//
// Input:
//   byte 0   files left out: bit k leaves out file k of kFiles
//   byte 1   bit 0: sort USERS.IDX and ALIAS.IDX by key; bits 1-2: 1 clears
//            aliasesEnabled, 2 sets it, otherwise SYSDAT1.DAT says
//   byte 2-4 conferences (% 41), file areas (% 5), users (% 41)
//   byte 5-11 per file, a signed change of its length from the natural one
//            (records x record size), so files end in the middle of a record
//   byte 12  index entry whose key is looked up and updated
//   byte 13  conference of the update; bytes 14-15 the delta (signed)
//   the rest a pool of bytes from which the files are filled in the order
//            above, each from where the one before it ended, cyclically: a
//            pool that holds the seven files one after the other is exactly
//            that board, byte for byte (the seeds are whole boards), and a
//            short pool still fills every file
//
// The model says for every board whether the load and the scan must end in
// a fatal error, with which message, and otherwise what the counts, the
// queued totals, the conference texts and the USERS.SUP windows the program
// reads are; the target aborts when the library does anything else. A counter update must change
// exactly the two bytes of its counter, by the rule, and nothing else in the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zarn/bbsdata.h"
#include "zarn/lookup.h"

namespace {

using zarn::fuzz::ByteSource;
using zarn::fuzz::FatalStop;

enum FileId { kSysDat1, kConferences, kFileAreas, kUsers, kUserSup, kUserIndex, kAliasIndex };
constexpr std::array<const char*, 7> kFiles = {
    "SYSDAT1.DAT",     "MWORK/MCONF.DAT", "MWORK/FAREA.DAT", "MWORK/USERS.DAT",
    "MWORK/USERS.SUP", "MWORK/USERS.IDX", "MWORK/ALIAS.IDX"};

using zarn::fuzz::check;

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return zarn::loadLe16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return zarn::loadLe32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

std::size_t countDescriptors() {
  std::size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

// What the board's files say, and the one way a run on them must end.
struct Model {
  std::string files[7];
  bool present[7] = {};
  bool aliases = false;
  std::int64_t conferences = 0, fileAreas = 0, users = 0, recordSize = 0;
  std::string fatal;  // the message the load or the scan must end with; "" for none
};

void predict(Model& m) {
  const std::string& sysdat1 = m.files[kSysDat1];
  if (!m.present[kSysDat1]) {
    m.fatal = "Unable to open: SYSDAT1.DAT";
    return;
  }
  if (sysdat1.size() < 256) {
    m.fatal = "Disk read error: SYSDAT1.DAT";
    return;
  }
  m.aliases = le16(sysdat1, 157) != 0;
  m.conferences = static_cast<std::int64_t>(m.files[kConferences].size() / 256);
  m.fileAreas = static_cast<std::int64_t>(m.files[kFileAreas].size() / 1280);
  m.users = static_cast<std::int64_t>(m.files[kUsers].size() / 256);
  m.recordSize = m.conferences * 10 + m.fileAreas * 2;
  if (m.users > 0) {
    if (m.files[kUserIndex].size() < static_cast<std::size_t>(m.users) * 6) {
      m.fatal = "Disk read error: USERS.IDX";
      return;
    }
    if (m.aliases && m.files[kAliasIndex].size() < static_cast<std::size_t>(m.users) * 6) {
      m.fatal = "Disk read error: ALIAS.IDX";
      return;
    }
  }
  // The scan reads USERS.SUP records 1..users; each part must be there whole.
  if (m.recordSize > 0 &&
      static_cast<std::int64_t>(m.files[kUserSup].size()) < m.users * m.recordSize) {
    m.fatal = "Disk read error: USERS.SUP";
  }
}

// The record numbers findUser may yield for `key` by the model's tables (-1
// among them when no entry has it); `exact` is false when a table is out of
// order, and the halving may then miss the key as well.
std::vector<std::int16_t> candidates(const Model& m, std::uint32_t key, bool& exact) {
  std::vector<std::int16_t> found;
  exact = true;
  auto scanTable = [&](const std::string& table) {
    bool sorted = true;
    for (std::int64_t i = 1; i < m.users; ++i)
      sorted = sorted && le32(table, (i - 1) * 6) <= le32(table, i * 6);
    exact = exact && sorted;
    for (std::int64_t i = 0; i < m.users; ++i) {
      if (le32(table, i * 6) == key)
        found.push_back(static_cast<std::int16_t>(le16(table, i * 6 + 4)));
    }
  };
  scanTable(m.files[kUserIndex]);
  // A stored record number of -1 reads as "not found", and the search goes
  // on in the alias index.
  // In a table out of order the halving may miss a key it holds.
  const bool none =
      found.empty() || !exact || std::find(found.begin(), found.end(), -1) != found.end();
  if (none && m.aliases) scanTable(m.files[kAliasIndex]);
  if (none) found.push_back(-1);
  return found;
}

void sortIndex(std::string& table) {
  std::vector<std::string> entries;
  for (std::size_t at = 0; at + 6 <= table.size(); at += 6) entries.push_back(table.substr(at, 6));
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return le32(a, 0) < le32(b, 0);
  });
  std::string tail = table.substr(entries.size() * 6);
  table.clear();
  for (const std::string& entry : entries) table += entry;
  table += tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& home = zarn::fuzz::boardHomeWithWork();
  const std::size_t descriptorsBefore = countDescriptors();

  ByteSource input(data, size);
  const std::uint8_t missing = input.takeByte();
  const std::uint8_t options = input.takeByte();
  const std::int64_t conferences = input.takeByte() % 41;
  const std::int64_t fileAreas = input.takeByte() % 5;
  const std::int64_t users = input.takeByte() % 41;
  std::int64_t cuts[7];
  for (std::int64_t& cut : cuts) cut = static_cast<std::int8_t>(input.takeByte());
  const std::uint8_t lookupEntry = input.takeByte();
  const auto updateConference = static_cast<std::int16_t>(input.takeByte() % 48);
  const auto delta = static_cast<std::int16_t>(input.takeLe16());
  const std::string pool = input.takeRest();

  const std::int64_t natural[7] = {256,
                                   conferences * 256,
                                   fileAreas * 1280,
                                   users * 256,
                                   users * (conferences * 10 + fileAreas * 2),
                                   users * 6,
                                   users * 6};
  Model model;
  std::size_t start = 0;  // where the next file begins in the pool
  for (int k = 0; k < 7; ++k) {
    model.present[k] = (missing & (1u << k)) == 0;
    std::int64_t length = std::max<std::int64_t>(0, natural[k] + cuts[k]);
    std::string& bytes = model.files[k];
    bytes.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = pool.empty() ? '\0' : pool[(start + i) % pool.size()];
    }
    start += bytes.size();
  }
  if ((options & 1) != 0) {
    sortIndex(model.files[kUserIndex]);
    sortIndex(model.files[kAliasIndex]);
  }
  const int aliasChoice = (options >> 1) & 3;
  if (aliasChoice == 1 || aliasChoice == 2) {
    std::string& sysdat1 = model.files[kSysDat1];
    if (sysdat1.size() >= 159) {
      sysdat1[157] = aliasChoice == 2 ? '\x01' : '\0';
      sysdat1[158] = '\0';
    }
  }
  for (int k = 0; k < 7; ++k) {
    const std::string path = home + "/" + kFiles[k];
    if (model.present[k]) {
      zarn::fuzz::writeBytes(path, model.files[k]);
    } else {
      // A missing file of MWORK is created empty by its open.
      zarn::fuzz::removeFile(path);
      model.files[k].clear();
    }
  }
  predict(model);

  zarn::dataSet.homePath = zarn::fuzz::kBoardHome;
  std::string fatal;
  try {
    zarn::loadDataSet();
    check(zarn::dataSet.conferenceCount == model.conferences);
    check(zarn::dataSet.fileAreaCount == model.fileAreas);
    check(zarn::dataSet.userCount == model.users);
    check(zarn::dataSet.userSupRecordSize == model.recordSize);

    // The scan of the Queue List run: every user's USERS.SUP record, then
    // every conference record.
    std::vector<std::int64_t> queued(static_cast<std::size_t>(model.conferences) + 1, 0);
    for (std::int32_t i = 1; i <= zarn::dataSet.userCount; ++i) {
      zarn::readUserSup(i);
      for (std::int32_t j = 1; j <= zarn::dataSet.conferenceCount; ++j) {
        if (zarn::dataSet.conferenceTable[j - 1].queued() == 1) ++queued[j];
      }
    }
    const std::string& sup = model.files[kUserSup];
    // As the program reads: windows of whole records, here of 1 to 7
    // records, each exactly the file's bytes.
    if (model.recordSize > 0 && model.users > 0) {
      const std::int32_t perWindow = 1 + lookupEntry % 7;
      std::vector<std::uint8_t> window(static_cast<std::size_t>(model.recordSize) * perWindow);
      for (std::int32_t first = 1; first <= zarn::dataSet.userCount; first += perWindow) {
        const std::int32_t records =
            std::min<std::int32_t>(perWindow, static_cast<std::int32_t>(model.users) - first + 1);
        zarn::readUserSupWindow(first, records, window.data());
        const std::size_t bytes = static_cast<std::size_t>(model.recordSize) * records;
        check(std::memcmp(window.data(),
                          sup.data() + static_cast<std::size_t>(model.recordSize) * (first - 1),
                          bytes) == 0);
      }
    }
    for (std::int64_t j = 1; j <= model.conferences; ++j) {
      std::int64_t expected = 0;
      for (std::int64_t i = 1; i <= model.users; ++i) {
        if (le16(sup, (i - 1) * model.recordSize + (j - 1) * 10) == 1) ++expected;
      }
      check(queued[j] == expected);
    }
    zarn::openConferences();
    const std::string& mconf = model.files[kConferences];
    for (std::int32_t i = 1; i <= zarn::dataSet.conferenceCount; ++i) {
      zarn::readConference(i);
      const std::string record = mconf.substr((i - 1) * 256, 256);
      const std::string name = record.substr(20);
      const std::string network = record.substr(61);
      check(zarn::dataSet.conferenceRecord.name() == name.substr(0, name.find('\0')));
      check(zarn::dataSet.conferenceRecord.network() == network.substr(0, network.find('\0')));
    }
    check(model.fatal.empty());

    // A lookup and a counter update of one user the index names.
    if (model.users > 0) {
      const std::size_t entry = (lookupEntry % model.users) * 6;
      const std::uint32_t key = le32(model.files[kUserIndex], entry);
      bool exact = true;
      std::vector<std::int16_t> allowed = candidates(model, key, exact);
      const std::int32_t found = zarn::findUser(key);
      const bool known = std::find(allowed.begin(), allowed.end(), found) != allowed.end();
      check(known || (!exact && found == -1));
      if (found != -1) {
        const std::string supBefore = readHostFile(home + "/MWORK/USERS.SUP");
        const bool inRange = updateConference >= 1 && updateConference <= model.conferences;
        const std::int64_t offset = (static_cast<std::int64_t>(found) - 1) * model.recordSize;
        const bool recordThere =
            found >= 1 && offset + model.recordSize <= static_cast<std::int64_t>(supBefore.size());
        std::string updateFatal;
        std::int32_t result = 0;
        try {
          result = zarn::adjustConferenceCounter(key, updateConference, delta);
        } catch (const FatalStop& stop) {
          updateFatal = stop.what();
        }
        const std::string supAfter = readHostFile(home + "/MWORK/USERS.SUP");
        if (!inRange) {
          check(result == -1 && updateFatal.empty() && supAfter == supBefore);
        } else if (!recordThere && model.recordSize > 0) {
          check(updateFatal == "Disk read error: USERS.SUP" && supAfter == supBefore);
        } else if (model.recordSize > 0) {
          check(result == 0 && updateFatal.empty());
          const std::size_t at = static_cast<std::size_t>(offset) + (updateConference - 1) * 10 + 8;
          std::int32_t sum = static_cast<std::int16_t>(le16(supBefore, at)) + delta;
          sum = std::clamp<std::int32_t>(sum, 0, 32767);
          check(le16(supAfter, at) == static_cast<std::uint16_t>(sum));
          std::string expected = supBefore;
          expected[at] = supAfter[at];
          expected[at + 1] = supAfter[at + 1];
          check(supAfter == expected);
        }
      }
    }
  } catch (const FatalStop& stop) {
    fatal = stop.what();
    check(fatal == model.fatal);
  }
  zarn::releaseDataSet();
  check(zarn::openStreamCount() == 0);
  check(countDescriptors() == descriptorsBefore);
  return 0;
}
