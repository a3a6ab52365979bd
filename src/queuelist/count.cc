// The count loops. The queued word is the first of each 10-byte entry, so
// eight entries (80 bytes, five 16-byte vectors) or sixteen (160 bytes, five
// 32-byte vectors) always hold their queued words on the same 16-bit lanes;
// each vector loop compares those lanes with 1 at once. The vector loops
// beyond SSE2 are compiled for their instruction set alone and chosen at run
// time, so the binary still runs on any x86-64.
#include "count.h"

#include <cstddef>

#include "zarn/bbsdata.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define ZARN_COUNT_SSE41 1
#define ZARN_COUNT_AVX2 1
#endif

namespace zarn {
namespace {

// The size of a conference's entry in a USERS.SUP record. The vector loops'
// lanes and shuffles are laid out for 10-byte entries, eight to five 16-byte
// vectors.
constexpr std::size_t kEntryBytes = ConferenceEntry::kSize;
static_assert(kEntryBytes == 10, "the count loops' lanes hold the queued words of 10-byte entries");

CountLoop pinnedCountLoop = CountLoop::automatic;

#if defined(ZARN_COUNT_AVX2)
__attribute__((target("avx2"))) inline __m256i loadAvx2(const std::uint8_t* group,
                                                        std::size_t vector) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32 * vector));
}

// The sixteen queued words of a 160-byte group, compared with 1: entry k
// (word 5k of the group) is taken from vector 5k / 16, where it stands on
// lane 5k % 16. Those lanes are all different, so four byte blends gather
// the sixteen words into one vector (lane L holding entry 13L % 16) before
// the compare. A true lane is 0xFFFF.
__attribute__((target("avx2"))) inline __m256i queuedLanesAvx2(const std::uint8_t* group) {
  const __m256i from1 = _mm256_setr_epi16(0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0);
  const __m256i from2 = _mm256_setr_epi16(0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0);
  const __m256i from3 = _mm256_setr_epi16(0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0);
  const __m256i from4 = _mm256_setr_epi16(0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0);
  __m256i words = loadAvx2(group, 0);  // entries 0, 1, 2, 3 on lanes 0, 5, 10, 15
  words = _mm256_blendv_epi8(words, loadAvx2(group, 1), from1);  // 4, 5, 6 on 4, 9, 14
  words = _mm256_blendv_epi8(words, loadAvx2(group, 2), from2);  // 7, 8, 9 on 3, 8, 13
  words = _mm256_blendv_epi8(words, loadAvx2(group, 3), from3);  // 10, 11, 12 on 2, 7, 12
  words = _mm256_blendv_epi8(words, loadAvx2(group, 4), from4);  // 13, 14, 15 on 1, 6, 11
  return _mm256_cmpeq_epi16(words, _mm256_set1_epi16(1));
}

// countQueued's sixteen-entry groups on a processor with AVX2. Entry i is on
// lane 5i % 16: within each 128-bit half, outputs 0, 1, 4 and 7 come from
// lanes 0, 5, 4 and 3 of the same half and outputs 2, 3, 5 and 6 from lanes
// 2, 7, 1 and 6 of the other half. One word shuffle of the vector and one of
// its halves swapped, then a word blend, put all sixteen in order. Returns
// the number of entries done, a multiple of 16.
__attribute__((target("avx2"))) std::int32_t countGroupsAvx2(const std::uint8_t* table,
                                                             std::int32_t conferenceCount,
                                                             std::uint16_t* counts) {
  const __m256i inOrder = _mm256_setr_epi8(0, 1, 10, 11, 4, 5, 14, 15, 8, 9, 2, 3, 12, 13, 6, 7, 0,
                                           1, 10, 11, 4, 5, 14, 15, 8, 9, 2, 3, 12, 13, 6, 7);
  std::int32_t j = 0;
  for (; j + 16 <= conferenceCount; j += 16) {
    const __m256i queued = queuedLanesAvx2(table + kEntryBytes * static_cast<std::size_t>(j));
    const __m256i sameHalf = _mm256_shuffle_epi8(queued, inOrder);
    const __m256i otherHalf = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(queued, 0x4E), inOrder);
    const __m256i ordered = _mm256_blend_epi16(sameHalf, otherHalf, 0x6C);
    __m256i* at = reinterpret_cast<__m256i*>(counts + j);
    _mm256_storeu_si256(at, _mm256_sub_epi16(_mm256_loadu_si256(at), ordered));
  }
  return j;
}
#endif

#if defined(ZARN_COUNT_SSE41)
// countQueued's eight-entry groups on a processor with SSE4.1 (nearly every
// x86-64 in use; the binary itself assumes SSE2 only, so this is chosen at
// run time). The queued words stand on the same lanes as in the SSE2 loop,
// but four word blends gather them into one vector (lanes 0..7 holding
// entries 0,5,2,7,4,1,6,3) before a single compare, and one byte shuffle puts
// them in order: about half the instructions per group. Returns the number
// of entries done, a multiple of 8.
__attribute__((target("sse4.1"))) std::int32_t countGroupsSse41(const std::uint8_t* table,
                                                                std::int32_t conferenceCount,
                                                                std::uint16_t* counts) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i inOrder = _mm_setr_epi8(0, 1, 10, 11, 4, 5, 14, 15, 8, 9, 2, 3, 12, 13, 6, 7);
  std::int32_t j = 0;
  for (; j + 8 <= conferenceCount; j += 8) {
    const std::uint8_t* group = table + kEntryBytes * static_cast<std::size_t>(j);
    auto load = [group](std::size_t vector) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * vector));
    };
    __m128i words = load(0);                        // entries 0 and 1 on lanes 0, 5
    words = _mm_blend_epi16(words, load(1), 0x84);  // 2 and 3 on lanes 2, 7
    words = _mm_blend_epi16(words, load(2), 0x10);  // 4 on lane 4
    words = _mm_blend_epi16(words, load(3), 0x42);  // 5 and 6 on lanes 1, 6
    words = _mm_blend_epi16(words, load(4), 0x08);  // 7 on lane 3
    const __m128i queued = _mm_shuffle_epi8(_mm_cmpeq_epi16(words, one), inOrder);
    __m128i* at = reinterpret_cast<__m128i*>(counts + j);
    _mm_storeu_si128(at, _mm_sub_epi16(_mm_loadu_si128(at), queued));
  }
  return j;
}
#endif

#if defined(__SSE2__)
// countQueued's eight-entry groups with SSE2, which every x86-64 has.
// Returns the number of entries done, a multiple of 8.
std::int32_t countGroupsSse2(const std::uint8_t* conferenceTable, std::int32_t conferenceCount,
                             std::uint16_t* counts) {
  std::int32_t j = 0;
  // Eight entries are 80 bytes, five 16-byte vectors, and their queued words
  // fall on fixed 16-bit lanes: entry 0 on lane 0 of vector 0, entry 1 on
  // lane 5 of vector 0, then 2:1/2, 3:1/7, 4:2/4, 5:3/1, 6:3/6, 7:4/3. Compare
  // every lane with 1 (x86 is little-endian, as the file is), keep each
  // vector's queued lanes and merge them: lanes 0..7 then hold entries
  // 0,5,2,7,4,1,6,3. The even entries already stand on their own lanes and
  // the odd ones on the lane four away, so swapping the vector's halves and
  // taking its odd lanes puts all eight in order. A true lane is 0xFFFF, -1,
  // so subtracting it adds one to the count.
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lanes0 = _mm_setr_epi16(-1, 0, 0, 0, 0, -1, 0, 0);
  const __m128i lanes1 = _mm_setr_epi16(0, 0, -1, 0, 0, 0, 0, -1);
  const __m128i lanes2 = _mm_setr_epi16(0, 0, 0, 0, -1, 0, 0, 0);
  const __m128i lanes3 = _mm_setr_epi16(0, -1, 0, 0, 0, 0, -1, 0);
  const __m128i lanes4 = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, 0);
  const __m128i evenLanes = _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
  auto queuedIn = [&one](const std::uint8_t* bytes, __m128i lanes) {
    __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return _mm_and_si128(_mm_cmpeq_epi16(words, one), lanes);
  };
  for (; j + 8 <= conferenceCount; j += 8) {
    const std::uint8_t* group = conferenceTable + kEntryBytes * static_cast<std::size_t>(j);
    __m128i merged = _mm_or_si128(
        _mm_or_si128(queuedIn(group, lanes0), queuedIn(group + 16, lanes1)),
        _mm_or_si128(_mm_or_si128(queuedIn(group + 32, lanes2), queuedIn(group + 48, lanes3)),
                     queuedIn(group + 64, lanes4)));
    __m128i swapped = _mm_shuffle_epi32(merged, 0x4E);
    __m128i ordered =
        _mm_or_si128(_mm_and_si128(merged, evenLanes), _mm_andnot_si128(evenLanes, swapped));
    __m128i* at = reinterpret_cast<__m128i*>(counts + j);
    _mm_storeu_si128(at, _mm_sub_epi16(_mm_loadu_si128(at), ordered));
  }
  return j;
}
#endif

}  // namespace

bool pinCountLoop(CountLoop loop) {
  bool available = true;
#if !defined(__SSE2__)
  if (loop == CountLoop::sse2) available = false;
#endif
#if defined(ZARN_COUNT_SSE41)
  if (loop == CountLoop::sse41) available = __builtin_cpu_supports("sse4.1") != 0;
#else
  if (loop == CountLoop::sse41) available = false;
#endif
#if defined(ZARN_COUNT_AVX2)
  if (loop == CountLoop::avx2) available = __builtin_cpu_supports("avx2") != 0;
#else
  if (loop == CountLoop::avx2) available = false;
#endif
  if (available) pinnedCountLoop = loop;
  return available;
}

void countQueued(const std::uint8_t* conferenceTable, std::int32_t conferenceCount,
                 std::uint16_t* counts) {
  // One vector loop takes the whole groups, the plain loop the rest. A
  // byte-by-byte test of every entry costs more than copying the record from
  // the page cache.
  CountLoop loop = pinnedCountLoop;
  if (loop == CountLoop::automatic) {
    static const CountLoop fastest = [] {
#if defined(ZARN_COUNT_AVX2)
      if (__builtin_cpu_supports("avx2")) return CountLoop::avx2;
#endif
#if defined(ZARN_COUNT_SSE41)
      if (__builtin_cpu_supports("sse4.1")) return CountLoop::sse41;
#endif
#if defined(__SSE2__)
      return CountLoop::sse2;
#else
      return CountLoop::scalar;
#endif
    }();
    loop = fastest;
  }
  std::int32_t j = 0;
  switch (loop) {
#if defined(ZARN_COUNT_AVX2)
    case CountLoop::avx2:
      j = countGroupsAvx2(conferenceTable, conferenceCount, counts);
      break;
#endif
#if defined(ZARN_COUNT_SSE41)
    case CountLoop::sse41:
      j = countGroupsSse41(conferenceTable, conferenceCount, counts);
      break;
#endif
#if defined(__SSE2__)
    case CountLoop::sse2:
      j = countGroupsSse2(conferenceTable, conferenceCount, counts);
      break;
#endif
    default:
      break;
  }
  // The rest (and every entry where there is no SSE2): one 16-bit load each.
  for (; j < conferenceCount; ++j) {
    const std::uint8_t* entry = conferenceTable + kEntryBytes * static_cast<std::size_t>(j);
    counts[j] = static_cast<std::uint16_t>(counts[j] + (loadLe16(entry) == 1));
  }
}

}  // namespace zarn
