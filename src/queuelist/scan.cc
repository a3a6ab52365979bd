// The count of USERS.SUP's windows, one set of counters per worker.
#include "scan.h"

#include <cstddef>
#include <new>
#include <vector>

#include "count.h"
#include "zarn/bbsdata.h"

namespace zarn {
namespace {

void countWindow(const RecordWindow& window, std::int32_t conferenceCount, std::uint16_t* counts) {
  if (conferenceCount <= 0) return;
  for (std::int32_t k = 0; k < window.count; ++k) {
    countQueued(window.record(k) + UserSupRecord::kConferencesOffset, conferenceCount, counts);
  }
}

}  // namespace

void scanUserSup(const ScanPlan& plan, std::uint16_t* counts, const ScanProgress& progress) {
  // Slot 0 counts into `counts` itself, every other worker into counters of
  // its own. A worker whose counters cannot be had is not planned for.
  ScanPlan counted = plan;
  std::vector<std::vector<std::uint16_t>> others;
  const std::int32_t conferenceCount = dataSet.conferenceCount > 0 ? dataSet.conferenceCount : 0;
  const auto conferences = static_cast<std::size_t>(conferenceCount);
  try {
    others.reserve(plan.threads > 1 ? static_cast<std::size_t>(plan.threads) - 1 : 0);
    while (static_cast<int>(others.size()) + 1 < plan.threads) others.emplace_back(conferences, 0);
  } catch (const std::bad_alloc&) {
    counted.threads = static_cast<int>(others.size()) + 1;
  }
  scanUserSupWindows(
      counted,
      [&](const RecordWindow& window) {
        countWindow(
            window, conferenceCount,
            window.slot == 0 ? counts : others[static_cast<std::size_t>(window.slot) - 1].data());
      },
      progress);
  for (const std::vector<std::uint16_t>& own : others) {
    for (std::size_t j = 0; j < own.size(); ++j) {
      counts[j] = static_cast<std::uint16_t>(counts[j] + own[j]);
    }
  }
}

}  // namespace zarn
