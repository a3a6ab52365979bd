// Writing the Queue List report: a temporary file beside the target, renamed
// over it once complete.
#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "syscalls_internal.h"
#include "zarn/shareio.h"

namespace zarn {
namespace {

// A line of the board's 80-column screen, and the spaces before a centred
// text of no characters.
constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kCentreSpaces = kLineWidth / 2 - 1;

// The buffer goes to the file whenever it holds this much, and the kernel is
// asked at once to start writing that part to the disk, so that the sync at
// the commit finds most of a large report on the disk already.
constexpr std::size_t kWriteChunk = std::size_t{256} * 1024;
constexpr char kLineEnd[] = "\r\n";

bool writeOut(ReportFile& report) {
  const char* data = report.buffer.data();
  std::size_t left = report.buffer.size();
  while (left > 0) {
    const ssize_t n = detail::retryInterrupted(
        [&] { return systemCalls().pwrite(report.fd, data, left, report.offset); });
    if (n <= 0) {
      if (n == 0) errno = EIO;
      report.failed = true;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    report.offset += n;
  }
  report.buffer.clear();
  return true;
}

// Writes the buffer out and starts the disk write of what it held. The start
// is a hint: where it fails (a file system without it), the sync at the
// commit writes everything, as it would anyway.
void writeOutAndStartSync(ReportFile& report) {
  const off_t from = report.offset;
  if (writeOut(report) && report.offset > from) {
    static_cast<void>(
        systemCalls().syncFileRange(report.fd, from, report.offset - from, SYNC_FILE_RANGE_WRITE));
  }
}

}  // namespace

bool prepareReport(const char* outputName, ReportFile& report) {
  discardReport(report);
  report = ReportFile{};
  if (!outputName || !*outputName) {
    errno = ENOENT;
    return false;
  }
  std::string host;
  if (!resolveHostPath(outputName, host)) return false;
  return prepareReplacement(host, report);
}

bool prepareReplacement(const std::string& hostPath, ReportFile& report) {
  discardReport(report);
  report = ReportFile{};
  return prepareAtomicFile(hostPath, report);
}

bool createReportFile(ReportFile& report) {
  if (!createAtomicFile(report)) return false;
  // Room for a chunk and the row that fills it: no growing while rows go in.
  report.buffer.reserve(kWriteChunk + 4096);
  return true;
}

bool openReport(const char* outputName, ReportFile& report) {
  return prepareReport(outputName, report) && createReportFile(report);
}

bool openReplacement(const std::string& hostPath, ReportFile& report) {
  return prepareReplacement(hostPath, report) && createReportFile(report);
}

void reportWrite(ReportFile& report, std::string_view bytes) {
  report.buffer.append(bytes.data(), bytes.size());
  if (report.buffer.size() >= kWriteChunk && !report.failed) writeOutAndStartSync(report);
}

bool commitReport(ReportFile& report) {
  if (report.fd < 0) {
    report.failedStep = AtomicStep::write;
    errno = EBADF;
    return false;
  }
  if (report.failed || !writeOut(report)) {
    const int saved = errno;
    discardAtomicFile(report);
    report.failedStep = AtomicStep::write;
    errno = saved;
    return false;
  }
  return commitAtomicFile(report);
}

bool sameTarget(const ReportFile& a, const ReportFile& b) { return sameAtomicTarget(a, b); }

void discardReport(ReportFile& report) {
  discardAtomicFile(report);
  report.buffer.clear();
}

void discardReportFromSignal() { discardAtomicFilesFromSignal(); }

void writeCentred(const char* text, ReportFile& report) {
  std::size_t length = std::strlen(text);
  std::size_t spaces = length / 2 <= kCentreSpaces ? kCentreSpaces - length / 2 : 0;
  report.buffer.append(spaces, ' ');
  reportWrite(report, text);
  reportWrite(report, kLineEnd);
}

void writeHeading(const ReportSettings& s, bool configGiven, ReportFile& report) {
  if (configGiven) {
    reportWrite(report, s.clearCode);
    reportWrite(report, kLineEnd);
    reportWrite(report, s.colourCode(1));
  }
  writeCentred("Queue List", report);
  if (configGiven) {
    reportWrite(report, s.colourCode(2));
    writeCentred("for", report);
    reportWrite(report, s.colourCode(3));
    writeCentred(s.title, report);
  }
  reportWrite(report, kLineEnd);
  reportWrite(report, " ");
  reportWrite(report, s.colourCode(5));
  reportWrite(report, "Conf #     ");
  reportWrite(report, s.colourCode(6));
  reportWrite(report, "Conference                               ");
  reportWrite(report, s.colourCode(7));
  reportWrite(report, "Network            ");
  reportWrite(report, s.colourCode(8));
  reportWrite(report, "# Users");
  reportWrite(report, kLineEnd);
  reportWrite(report, s.colourCode(4));
  report.buffer.append(kLineWidth, '-');
  reportWrite(report, kLineEnd);
}

ConferenceRows::ConferenceRows(const ReportSettings& s)
    : lead_(std::string("  ") + s.colourCode(5)),
      afterNumber_(std::string("    ") + s.colourCode(6)),
      afterName_(std::string(" ") + s.colourCode(7)),
      afterNetwork_(std::string(" ") + s.colourCode(8)) {
  // The row of fields that fit their columns, all of them blank.
  blank_ = lead_ + std::string(kNumberWidth, ' ') + afterNumber_;
  nameAt_ = blank_.size();
  blank_ += std::string(kNameWidth, ' ') + afterName_;
  networkAt_ = blank_.size();
  blank_ += std::string(kNetworkWidth, ' ') + afterNetwork_;
  countAt_ = blank_.size();
  blank_ += std::string(kCountWidth, ' ') + kLineEnd;
}

void ConferenceRows::write(std::int32_t number, std::string_view name, std::string_view network,
                           std::uint32_t count, ReportFile& report) const {
  // to_chars, not snprintf: two numbers on each of up to 32767 rows.
  char numberDigits[16], countDigits[16];
  const std::string_view numberText(
      numberDigits,
      static_cast<std::size_t>(
          std::to_chars(numberDigits, numberDigits + sizeof numberDigits, number).ptr -
          numberDigits));
  const std::string_view countText(
      countDigits,
      static_cast<std::size_t>(
          std::to_chars(countDigits, countDigits + sizeof countDigits, count).ptr - countDigits));
  std::string& out = report.buffer;
  const std::size_t at = out.size();
  if (numberText.size() <= kNumberWidth && name.size() <= kNameWidth &&
      network.size() <= kNetworkWidth && countText.size() <= kCountWidth) {
    // Every field fits its column (nearly every row): the blank row, then
    // each field over its blanks.
    out.append(blank_);
    char* row = out.data() + at;
    std::memcpy(row + lead_.size(), numberText.data(), numberText.size());
    std::memcpy(row + nameAt_, name.data(), name.size());
    std::memcpy(row + networkAt_, network.data(), network.size());
    std::memcpy(row + countAt_, countText.data(), countText.size());
  } else {
    writeLongRow(numberText, name, network, countText, out);
  }
  if (out.size() >= kWriteChunk && !report.failed) writeOutAndStartSync(report);
}

void ConferenceRows::writeLongRow(std::string_view numberText, std::string_view name,
                                  std::string_view network, std::string_view countText,
                                  std::string& out) const {
  auto width = [](std::string_view text, std::size_t least) {
    return text.size() > least ? text.size() : least;
  };
  const std::size_t length = lead_.size() + width(numberText, kNumberWidth) + afterNumber_.size() +
                             width(name, kNameWidth) + afterName_.size() +
                             width(network, kNetworkWidth) + afterNetwork_.size() +
                             width(countText, kCountWidth) + 2;
  // A longer field pushes the rest of the row right. The row goes straight
  // into the buffer, which is grown once to hold it.
  const std::size_t at = out.size();
  out.resize(at + length);
  char* p = out.data() + at;
  auto put = [&p](std::string_view text, std::size_t least) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    if (text.size() < least) {
      std::memset(p, ' ', least - text.size());
      p += least - text.size();
    }
  };
  put(lead_, 0);
  put(numberText, kNumberWidth);
  put(afterNumber_, 0);
  put(name, kNameWidth);
  put(afterName_, 0);
  put(network, kNetworkWidth);
  put(afterNetwork_, 0);
  put(countText, kCountWidth);
  put(kLineEnd, 0);
}

void writeTrailer(const ReportSettings& s, bool configGiven, ReportFile& report) {
  reportWrite(report, kLineEnd);
  reportWrite(report, kLineEnd);
  if (configGiven) reportWrite(report, s.pauseCode);
}

}  // namespace zarn
