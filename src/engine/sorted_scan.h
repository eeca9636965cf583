// The best cut of one node for one candidate variable: the node's values in
// ascending order and the gap scan over them, without R's comparison sort
// wherever its order of tied values cannot change the result.
//
// The scan uses the sorted order in two ways only: the values (the "strictly
// greater" test between neighbours and the midpoint at a cut) and the order in
// which the responses enter the left sum and leave the right sum. Within a
// group of equal values, the order in which R's sort leaves the cases changes
// the result only if their responses differ in some bit. So the values are
// sorted here as (order-preserving key, response) pairs, by a radix sort that
// takes the most significant bits first and ends in insertion sorts of small
// runs. Where some group of equal values, other than the last, mixes
// responses, or where a value is NaN, the node is scanned exactly as before:
// R's sort of its values in slot order, then the gap scan in that order.
//
// Equal keys mean equal values: -0 is given the key of +0, and the threshold
// between a zero and a nonzero neighbour is the same double for either sign.
#ifndef TALVO_ENGINE_SORTED_SCAN_H
#define TALVO_ENGINE_SORTED_SCAN_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/node_scan.h"
#include "talvo/types.h"
#include "engine/workspace.h"

namespace talvo {

struct KeyedResponse {
  std::uint64_t key;
  double y;
};

// Working memory of the kernel: the pairs and the radix sort's spare run,
// sampleCap each and indexed by slot like the sort's arrays beside them (16
// bytes per slot each), and a table of TieHints bytes, one per candidate key
// (variable, or variable and data set, modulo its size): after a scan of the
// key that needed R's sort, how many more of its scans of nodes up to
// SkipLimit cases go straight to R's sort.
const int TieHints = 4096;

struct SortScratch {
  KeyedResponse* pairs = nullptr;
  KeyedResponse* spare = nullptr;
  unsigned char* tieHint = nullptr;

  void carve(Carver& c, Index sampleCap) {
    pairs = c.take<KeyedResponse>(sampleCap);
    spare = c.take<KeyedResponse>(sampleCap);
    tieHint = c.take<unsigned char>(TieHints);
  }
};

// Counts of the kernel's outcomes and the switch to the plain sort of every
// candidate; both are reached only from the test hooks and the benchmark.
struct SortedScanStats {
  std::atomic<bool> plainSortOnly{false};
  std::atomic<bool> counting{false};
  std::atomic<long long> fast{0};      // scanned from the kernel's own order
  std::atomic<long long> fallback{0};  // scanned again after R's sort
};
extern SortedScanStats sortedScanStats;

namespace sorted_scan {

const int InsertionLimit = 32;
const int MaxDigitBits = 11;
const int ProbeSize = 24;
const unsigned char RetryAfter = 32;
const int SkipLimit = 1024;  // larger nodes are always probed instead
const std::uint64_t SignBit = 0x8000000000000000ULL;

inline std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Unsigned keys in the order of the values; NaN is ruled out by the caller.
inline std::uint64_t keyOf(double v) {
  if (v == 0.0) return SignBit;  // both zeros
  const std::uint64_t b = bitsOf(v);
  return (b & SignBit) ? ~b : (b | SignBit);
}

inline double valueOf(std::uint64_t key) {
  const std::uint64_t b = (key & SignBit) ? (key & ~SignBit) : ~key;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline void insertionSort(KeyedResponse* a, int m) {
  for (int i = 1; i < m; ++i) {
    const KeyedResponse x = a[i];
    int j = i - 1;
    while (j >= 0 && a[j].key > x.key) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = x;
  }
}

// Most significant bits first: the pairs are spread into up to 2^11 buckets
// by the bits below the prefix that every key of the run shares, each bucket
// then sorted the same way (or by insertion when small). lo and hi are the
// least and the greatest key of the run; the sorted pairs end up in a.
inline void radixSort(KeyedResponse* a, KeyedResponse* spare, int m,
                      std::uint64_t lo, std::uint64_t hi) {
  if (m <= InsertionLimit) {
    insertionSort(a, m);
    return;
  }
  if (lo == hi) return;
  const int top = 63 - __builtin_clzll(lo ^ hi);  // highest bit that differs
  int bits = 32 - __builtin_clz(static_cast<unsigned>(m));
  if (bits > MaxDigitBits) bits = MaxDigitBits;
  if (bits > top + 1) bits = top + 1;
  const int shift = top + 1 - bits;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  const int buckets = 1 << bits;
  // start[x + 1] counts bucket x; after the prefix sums start[x] is where
  // bucket x begins, and after the spread where it ends.
  std::uint32_t start[(1 << MaxDigitBits) + 1];
  std::memset(start, 0, sizeof(std::uint32_t) * (buckets + 1));
  for (int i = 0; i < m; ++i) ++start[((a[i].key >> shift) & mask) + 1];
  for (int x = 0; x < buckets; ++x) start[x + 1] += start[x];
  for (int i = 0; i < m; ++i) {
    const KeyedResponse& p = a[i];
    spare[start[(p.key >> shift) & mask]++] = p;
  }
  std::memcpy(a, spare, sizeof(KeyedResponse) * m);
  std::uint32_t from = 0;
  for (int x = 0; x < buckets; ++x) {
    const std::uint32_t to = start[x];
    const int count = static_cast<int>(to - from);
    if (count > 1) {
      KeyedResponse* run = a + from;
      std::uint64_t least = run[0].key;
      std::uint64_t most = least;
      for (int i = 1; i < count; ++i) {
        const std::uint64_t k = run[i].key;
        least = k < least ? k : least;
        most = k > most ? k : most;
      }
      radixSort(run, spare + from, count, least, most);
    }
    from = to;
  }
}

// The gap scan over sorted pairs, the same arithmetic as scanGaps. Returns
// false, leaving best and threshold alone, when a group of equal values with
// mixed responses is followed by a cut.
inline bool scanPairs(const KeyedResponse* e, int m, double nodeSum,
                      int nodeCount, double& best, double& threshold) {
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  double leftSum = 0.0;
  double rightSum = nodeSum;
  double gotBest = best;
  double gotThreshold = threshold;
  bool mixed = false;
  for (int j = 0; j + 1 < m; ++j) {
    const double y = e[j].y;
    leftSum = leftSum + y;
    rightSum = rightSum - y;
    if (e[j + 1].key > e[j].key) {
      if (mixed) return false;
      const int nLeft = j + 1;
      const double gain =
          gapGain(leftSum, rightSum, nLeft, nodeCount - nLeft, nodeTerm);
      if (gain > gotBest) {
        gotBest = gain;
        gotThreshold = midpoint(valueOf(e[j].key), valueOf(e[j + 1].key));
      }
    } else if (bitsOf(e[j + 1].y) != bitsOf(y)) {
      mixed = true;
    }
  }
  best = gotBest;
  threshold = gotThreshold;
  return true;
}

// True when the node's first few slots already hold a group of equal values
// with mixed responses below a greater value: the whole node then holds one
// too, and its scan would end in R's sort anyway. Cheap next to either sort,
// it spares tie-heavy variables the kernel's own sort.
inline bool probeMixedTies(const double* slotValue, const double* slotY,
                           int lo) {
  KeyedResponse probe[ProbeSize];
  for (int j = 0; j < ProbeSize; ++j) {
    const double v = slotValue[lo + j];
    if (v != v) return true;
    probe[j].key = keyOf(v);
    probe[j].y = slotY[lo + j];
  }
  insertionSort(probe, ProbeSize);
  bool mixed = false;
  for (int j = 0; j + 1 < ProbeSize; ++j) {
    if (probe[j + 1].key > probe[j].key) {
      if (mixed) return true;
    } else if (bitsOf(probe[j + 1].y) != bitsOf(probe[j].y)) {
      mixed = true;
    }
  }
  return false;
}

inline void count(std::atomic<long long>& c) {
  if (sortedScanStats.counting.load(std::memory_order_relaxed))
    c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace sorted_scan

// Where a candidate's values come from: sortedValue and sortOrder may already
// hold them in slot order (and the slot numbers), written by the caller's
// gather, or they are copied from slotValue.
enum class SortInput { FromSlots, Gathered };

// The plain path: R's sort of the node's values in slot order, then the gap
// scan in the order it leaves. Returns false when the node offers no cut.
inline bool sortAndScanPlain(const double* slotValue, const double* slotY,
                             int lo, int hi, double nodeSum, int nodeCount,
                             double* sortedValue, int* sortOrder, SortInput in,
                             double& best, double& threshold) {
  const bool cuts = in == SortInput::Gathered
                        ? sortGathered(sortedValue, sortOrder, lo, hi)
                        : sortNodeValues(slotValue, lo, hi, sortedValue, sortOrder);
  if (!cuts) return false;
  scanGaps(sortedValue, sortOrder, slotY, lo, hi, nodeSum, nodeCount, best,
           threshold);
  return true;
}

// The best cut of the node's slots lo..hi, whose values and responses are
// slotValue[l] and slotY[l]: the same best and threshold, bit for bit, as
// sortAndScanPlain. best must hold the gain to beat; threshold is overwritten
// only where a greater gain is found. sortedValue and sortOrder are read as
// in says and left in an unspecified state. hintKey names the candidate (and
// data set) in scratch's tie hints; which path a node takes never changes
// the result.
//
// After a scan that needed R's sort, the same key's next RetryAfter nodes of
// at most SkipLimit cases go straight to it; other nodes larger than twice
// the probe are probed before the kernel's sort (a probe that finds mixed
// ties renews the count). Both spare tie-heavy variables a sort whose result
// would be thrown away, while a variable with a rare tie of mixed responses
// (two equal draws of a continuous variable) loses only a few nodes of
// moderate size besides those that hold the tie.
inline bool sortAndScan(const double* slotValue, const double* slotY, int lo,
                        int hi, double nodeSum, int nodeCount,
                        double* sortedValue, int* sortOrder, SortInput in,
                        const SortScratch& scratch, int hintKey, double& best,
                        double& threshold) {
  using namespace sorted_scan;
  const int m = hi - lo + 1;
  if (m < 2) return false;
  if (sortedScanStats.plainSortOnly.load(std::memory_order_relaxed))
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  const bool large = m > 2 * ProbeSize;
  unsigned char& skips =
      scratch.tieHint[static_cast<unsigned>(hintKey) % TieHints];
  bool straightToR = false;
  if (skips > 0 && m <= SkipLimit) {
    --skips;
    straightToR = true;
  } else if (large && probeMixedTies(slotValue, slotY, lo)) {
    skips = RetryAfter;
    straightToR = true;
  }
  if (straightToR) {
    count(sortedScanStats.fallback);
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  }
  KeyedResponse* pairs = scratch.pairs + lo;
  bool hasNaN = false;
  std::uint64_t least = ~std::uint64_t{0};
  std::uint64_t most = 0;
  for (int l = lo; l <= hi; ++l) {
    const double v = slotValue[l];
    hasNaN |= (v != v);
    const std::uint64_t k = keyOf(v);
    least = k < least ? k : least;
    most = k > most ? k : most;
    pairs[l - lo].key = k;
    pairs[l - lo].y = slotY[l];
  }
  if (!hasNaN) {
    if (least == most) return false;
    radixSort(pairs, scratch.spare + lo, m, least, most);
    if (scanPairs(pairs, m, nodeSum, nodeCount, best, threshold)) {
      count(sortedScanStats.fast);
      return true;
    }
  }
  skips = RetryAfter;
  count(sortedScanStats.fallback);
  return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                          sortedValue, sortOrder, in, best, threshold);
}

}  // namespace talvo

extern "C" void Engine_sortedScanControl(int* plainSortOnly, int* counting,
                                        double* counts, int* reset);

#endif
