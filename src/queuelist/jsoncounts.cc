// The JSON counts.
#include "jsoncounts.h"

#include <charconv>

#include "cp437.h"

namespace zarn {
namespace {

void writeNumber(JsonCounts& json, long long value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  reportWrite(json.file, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::string jsonText(std::string_view cp437) {
  std::size_t length = cp437.size();
  while (length > 0 && (cp437[length - 1] == '\0' || cp437[length - 1] == ' ')) --length;
  std::string text = "\"";
  for (std::size_t i = 0; i < length; ++i) {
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
  if (length < 5) return "";
  // strftime gives the offset as +hhmm; RFC 3339 writes +hh:mm.
  const std::string_view stamp(text, length);
  std::string result(stamp.substr(0, length - 2));
  result += ':';
  result += stamp.substr(length - 2);
  return result;
}

bool openJsonCounts(const std::string& hostPath, JsonCounts& json) {
  json.firstConference = true;
  return openReplacement(hostPath, json.file);
}

void writeJsonHeading(JsonCounts& json, std::string_view title, std::time_t runTime,
                      std::int64_t users) {
  reportWrite(json.file, "{\n  \"title\": ");
  reportWrite(json.file, jsonText(title));
  reportWrite(json.file, ",\n  \"time\": \"");
  reportWrite(json.file, jsonTime(runTime));
  reportWrite(json.file, "\",\n  \"users\": ");
  writeNumber(json, users);
  reportWrite(json.file, ",\n  \"conferences\": [");
}

void writeJsonConference(JsonCounts& json, std::int32_t number, std::string_view name,
                         std::string_view network, std::uint32_t count) {
  reportWrite(json.file, json.firstConference ? "\n    {\"number\": " : ",\n    {\"number\": ");
  json.firstConference = false;
  writeNumber(json, number);
  reportWrite(json.file, ", \"name\": ");
  reportWrite(json.file, jsonText(name));
  reportWrite(json.file, ", \"network\": ");
  reportWrite(json.file, jsonText(network));
  reportWrite(json.file, ", \"queued\": ");
  writeNumber(json, count);
  reportWrite(json.file, "}");
}

bool commitJsonCounts(JsonCounts& json) {
  reportWrite(json.file, json.firstConference ? "]\n}\n" : "\n  ]\n}\n");
  return commitReport(json.file);
}

void discardJsonCounts(JsonCounts& json) { discardReport(json.file); }

}  // namespace zarn
