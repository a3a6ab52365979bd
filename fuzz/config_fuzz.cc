// The configuration reader on a file made from the input, against a model
// of its rules: CR bytes dropped wherever they stand, a line ends at its LF,
// a Ctrl-Z ends the file, each field takes its share of its line and the
// rest of the line is skipped, a last line without LF is taken whole, and
// the fields of lines missing at the end keep what they held.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "settings.h"

namespace {

using zarn::fuzz::check;

std::vector<std::string> modelLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string current;
  bool any = false;
  for (char c : file.substr(0, file.find('\x1a'))) {
    if (c == '\r') continue;
    any = true;
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
    }
  }
  if (any) lines.push_back(current);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = zarn::fuzz::scratchDirectory() + "/ZARN.CFG";
  const std::string file(reinterpret_cast<const char*>(data), size);
  zarn::fuzz::writeBytes(path, file);

  // Start from marked fields, so that a field the reader must leave alone
  // is seen to be left alone.
  zarn::ReportSettings settings;
  std::memset(static_cast<void*>(&settings), '#', sizeof settings);
  const zarn::ReportSettings before = settings;
  check(zarn::readSettings(path.c_str(), settings).outcome == zarn::SettingsRead::Outcome::read);

  std::array<char*, 12> fields = {
      settings.title,          settings.outputName,     settings.clearCode,
      settings.pauseCode,      settings.colourCodes[0], settings.colourCodes[1],
      settings.colourCodes[2], settings.colourCodes[3], settings.colourCodes[4],
      settings.colourCodes[5], settings.colourCodes[6], settings.colourCodes[7]};
  const std::array<std::size_t, 12> sizes = {40, 81, 81, 81, 5, 5, 5, 5, 5, 5, 5, 5};
  const std::vector<std::string> lines = modelLines(file);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto offset = static_cast<std::size_t>(fields[k] - reinterpret_cast<char*>(&settings));
    const char* old = reinterpret_cast<const char*>(&before) + offset;
    if (k >= lines.size()) {
      check(std::memcmp(fields[k], old, sizes[k]) == 0);
      continue;
    }
    std::string expected = lines[k].substr(0, sizes[k] - 1);
    expected.resize(sizes[k], '\0');
    check(std::memcmp(fields[k], expected.data(), sizes[k]) == 0);
  }
  return 0;
}
