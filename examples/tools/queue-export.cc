// queue-export: every conference of a board, with the users who have it
// queued, as CSV or JSON on standard output.
//
//   queue-export [--json] [NODE-DIRECTORY]
//
// NODE-DIRECTORY (default: the current directory) is where the board's
// nodes run, the directory with SYSDAT2.DAT. The board is read read-only,
// beside its live nodes: every file is opened for reading in the deny-none
// sharing mode, every record is read under a byte-range read lock, and
// nothing is written or created. For each conference: its number, name,
// network, how many users have it queued, and their record numbers.
// Texts are written as UTF-8 (the board's are code page 437).
//
// Exit status: 0, 1 after a failure of the board's data set (the message
// and its reason on standard error), 2 for a usage error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/bbsdata.h"

namespace {

// Code page 437's upper half as Unicode code points (its lower half is
// ASCII, control characters aside).
constexpr std::uint16_t kUpperHalf[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa,
    0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4,
    0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

// A text of the board (trailing spaces dropped) as UTF-8, each character
// through `escape` first: a CSV field doubles its quotes, a JSON string
// escapes quotes, backslashes and control characters.
template <typename Escape>
std::string utf8(std::string_view text, Escape escape) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escape(out, c);
      continue;
    }
    const unsigned point = kUpperHalf[byte - 0x80];
    if (point < 0x800) {
      out += static_cast<char>(0xc0 | point >> 6);
    } else {
      out += static_cast<char>(0xe0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
    }
    out += static_cast<char>(0x80 | (point & 0x3f));
  }
  return out;
}

std::string csvField(std::string_view text) {
  std::string field = "\"";
  field += utf8(text, [](std::string& out, char c) {
    if (c == '"') out += '"';
    out += c;
  });
  field += '"';
  return field;
}

std::string jsonString(std::string_view text) {
  std::string string = "\"";
  string += utf8(text, [](std::string& out, char c) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  });
  string += '"';
  return string;
}

int usage() {
  std::fputs("usage: queue-export [--json] [NODE-DIRECTORY]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!zarn::openStandardDescriptors()) return 1;
  bool json = false;
  const char* node = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (argv[i][0] == '-' || i + 1 < argc) {
      return usage();
    } else {
      node = argv[i];
    }
  }
  if (::chdir(node) != 0) {
    std::perror(node);
    return 1;
  }

  // A failure of the data set comes back as an exception; the library then
  // holds nothing more (no lock, no stream of the data set).
  zarn::fatalHandler = zarn::fatalToException;
  try {
    // Read-only, chosen once, before SYSDAT2.DAT is read: every file "rb",
    // read locks only, nothing created; a missing USERS.SUP or index ends
    // the load at once.
    zarn::setDataSetAccess(zarn::Access::readOnly);
    zarn::readSysDat2();
    zarn::dataSet.homePath = zarn::dataSet.sysDat2Record.homePath();
    zarn::loadDataSetWith({});

    // Who queues what: one USERS.SUP record (two locked reads) per user.
    std::map<std::int32_t, std::vector<std::int32_t>> queuedBy;
    for (std::int32_t user = 1; user <= zarn::dataSet.userCount; ++user) {
      zarn::readUserSup(user);
      for (std::int32_t c = 1; c <= zarn::dataSet.conferenceCount; ++c) {
        if (zarn::dataSet.conferenceEntry(c).queued() == 1) queuedBy[c].push_back(user);
      }
    }

    zarn::openConferences();  // the load counted MCONF.DAT and closed it
    std::string out = json ? "[" : "number,name,network,queued,users\n";
    for (std::int32_t c = 1; c <= zarn::dataSet.conferenceCount; ++c) {
      zarn::readConference(c);  // into dataSet.conferenceRecord, the name a view into it
      const std::vector<std::int32_t>& users = queuedBy[c];
      std::string list;
      for (const std::int32_t user : users) {
        if (!list.empty()) list += json ? ',' : ' ';
        list += std::to_string(user);
      }
      const zarn::ConferenceRecord& record = zarn::dataSet.conferenceRecord;
      const std::string number = std::to_string(c), queued = std::to_string(users.size());
      if (json) {
        out += c > 1 ? ",\n  {\"number\": " : "\n  {\"number\": ";
        out += number;
        out += ", \"name\": ";
        out += jsonString(record.name());
        out += ", \"network\": ";
        out += jsonString(record.network());
        out += ", \"queued\": ";
        out += queued;
        out += ", \"users\": [";
        out += list;
        out += "]}";
      } else {
        for (const std::string& field :
             {number, csvField(record.name()), csvField(record.network()), queued}) {
          out += field;
          out += ',';
        }
        out += list;
        out += '\n';
      }
    }
    if (json) out += "\n]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  } catch (const zarn::DataSetError& error) {
    std::fprintf(stderr, "queue-export: %s\n", error.what());
    const std::string detail = zarn::failureDetail(error.failure());
    if (!detail.empty()) std::fprintf(stderr, "queue-export: %s\n", detail.c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
