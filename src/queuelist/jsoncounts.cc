// The JSON counts.
#include "jsoncounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "cp437.h"
#include "signals.h"
#include "syscalls_internal.h"

namespace zarn {
namespace {

// Takes each piece of the object in order: a stream's text gathers in memory until the commit, a
// file's goes on to the report writer. Nothing is returned, so callers learn of failure from
// commitJsonCounts.
void put(JsonCounts& json, std::string_view bytes) {
  if (json.streamFd >= 0) {
    json.streamed.append(bytes);
  } else {
    reportWrite(json.file, bytes);
  }
}

void writeNumber(JsonCounts& json, long long value) {
  // The longest long long takes 20 characters with its sign, so to_chars cannot run out of room;
  // it writes no NUL, hence the length from its end pointer.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(json, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::string jsonText(std::string_view cp437) {
  // Only the tail is trimmed: "Main", a space and two NULs (7 bytes) give length 4, and a wholly
  // blank field gives "" in quotes.
  std::size_t length = cp437.size();
  while (length > 0 && (cp437[length - 1] == '\0' || cp437[length - 1] == ' ')) --length;
  std::string text = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // below.
    const auto byte = static_cast<std::uint8_t>(cp437[i]);
    switch (byte) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\b':
        text += "\\b";
        break;
      case '\f':
        text += "\\f";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          text += "\\u00";
          text.push_back(kHex[byte >> 4]);
          text.push_back(kHex[byte & 15]);
        } else {
          text += cp437Text(byte);
        }
    }
  }
  text += '"';
  return text;
}

std::string jsonTime(std::time_t when) {
  struct tm local {};
  char text[40];
  if (!::localtime_r(&when, &local)) return "";
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime returns 0 when the text does not fit; stopping here also keeps length - 2 below from
  // wrapping round.
  if (length < 5) return "";
  // strftime gives the offset as +hhmm; RFC 3339 writes +hh:mm.
  const std::string_view stamp(text, length);
  // Of the 24 characters in 2026-12-22T04:15:00+0100 the first 22 are kept, then the colon and the
  // last two follow.
  std::string result(stamp.substr(0, length - 2));
  result += ':';
  result += stamp.substr(length - 2);
  return result;
}

bool openJsonCounts(const std::string& hostPath, JsonCounts& json) {
  return prepareJsonCounts(hostPath, json) && createJsonCounts(json);
}

bool createJsonCounts(JsonCounts& json) {
  return json.streamFd >= 0 || createReportFile(json.file);
}

bool prepareJsonCounts(const std::string& hostPath, JsonCounts& json) {
  // Closes a stream left open by an earlier use, so `json` must hold its defaults or an earlier
  // run's state, never uninitialised values.
  discardJsonCounts(json);
  json.firstConference = true;
  if (hostPath == kJsonToStandardOutput) {
    json.streamFd = STDOUT_FILENO;
    return true;
  }
  const SystemCalls& calls = systemCalls();
  struct stat status;
  // A name that does not exist yet fails the stat and is handled as a file to be created.
  if (calls.stat(hostPath.c_str(), &status) == 0 &&
      (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    const int fd = detail::retryInterrupted([&] {
      return calls.open(hostPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0);
    });
    if (fd < 0) return false;
    // O_NONBLOCK was for the open alone; left on, a full pipe would fail the write with EAGAIN
    // instead of making it wait.
    const int flags = calls.fcntlFlags(fd, F_GETFL, 0);
    if (flags < 0 || calls.fcntlFlags(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      // close may overwrite errno, and the caller reports the first failure.
      const int error = errno;
      calls.close(fd);
      errno = error;
      return false;
    }
    json.streamFd = fd;
    json.ownsStream = true;
    return true;
  }
  return prepareReplacement(hostPath, json.file);
}

bool jsonToStandardOutput(const JsonCounts& json) {
  if (json.streamFd < 0) return false;
  if (json.streamFd == STDOUT_FILENO) return true;
  struct stat stream, out;
  // Equal device and inode mean the same file under another name. Ask before the commit, which
  // resets streamFd.
  return systemCalls().fstat(json.streamFd, &stream) == 0 &&
         systemCalls().fstat(STDOUT_FILENO, &out) == 0 && stream.st_dev == out.st_dev &&
         stream.st_ino == out.st_ino;
}

void writeJsonHeading(JsonCounts& json, std::string_view title, std::time_t runTime,
                      std::int64_t users) {
  put(json, "{\n  \"title\": ");
  put(json, jsonText(title));
  // jsonText brings its own quotes, jsonTime does not, so these literals supply them.
  put(json, ",\n  \"time\": \"");
  put(json, jsonTime(runTime));
  put(json, "\",\n  \"users\": ");
  writeNumber(json, users);
  put(json, ",\n  \"conferences\": [");
}

void writeJsonConference(JsonCounts& json, std::int32_t number, std::string_view name,
                         std::string_view network, std::uint32_t count) {
  // The comma goes before each object but the first, so none trails after the last.
  put(json, json.firstConference ? "\n    {\"number\": " : ",\n    {\"number\": ");
  json.firstConference = false;
  writeNumber(json, number);
  put(json, ", \"name\": ");
  put(json, jsonText(name));
  put(json, ", \"network\": ");
  put(json, jsonText(network));
  put(json, ", \"queued\": ");
  writeNumber(json, count);
  put(json, "}");
}

bool commitJsonCounts(JsonCounts& json) {
  // Without conferences the bracket closes at once, giving [].
  put(json, json.firstConference ? "]\n}\n" : "\n  ]\n}\n");
  if (json.streamFd < 0) return commitReport(json.file);
  bool written = writeAll(json.streamFd, json.streamed.data(), json.streamed.size());
  int error = written ? 0 : errno;
  // An owned stream is closed even after a failed write, but the close's error counts only if the
  // write succeeded.
  if (json.ownsStream && systemCalls().close(json.streamFd) != 0 && written) {
    written = false;
    error = errno;
  }
  // Forgetting the descriptor keeps a later discard from closing it twice.
  json.streamFd = -1;
  json.ownsStream = false;
  json.streamed.clear();
  errno = error;
  return written;
}

void discardJsonCounts(JsonCounts& json) {
  if (json.ownsStream) systemCalls().close(json.streamFd);
  json.streamFd = -1;
  json.ownsStream = false;
  json.streamed.clear();
  discardReport(json.file);
}

}  // namespace zarn
