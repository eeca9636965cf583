// The best cut of one node for one candidate variable: the node's values in
// ascending order and the gap scan over them, without R's comparison sort
// wherever its order of tied values cannot change the result.
//
// The scan uses the sorted order in two ways only: the values (the "strictly
// greater" test between neighbours and the midpoint at a cut) and the order in
// which the responses enter the left sum and leave the right sum. Within a
// group of equal values, the order in which R's sort leaves the cases changes
// the result only if their responses differ in some bit. So the values are
// sorted here as (order-preserving key, response) pairs, by insertion for small
// nodes and by a byte-wise radix sort for large ones. Where some group of
// equal values, other than the last, mixes responses, or where a value is
// NaN, the node is scanned once more exactly as before: R's sort of its values
// in slot order, then the gap scan in that order.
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

// Working memory of the kernel: two runs of sampleCap pairs, indexed by slot
// like the sort's arrays beside it (16 bytes per slot each).
struct SortScratch {
  KeyedResponse* pairs = nullptr;
  KeyedResponse* spare = nullptr;

  void carve(Carver& c, Index sampleCap) {
    pairs = c.take<KeyedResponse>(sampleCap);
    spare = c.take<KeyedResponse>(sampleCap);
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

const int InsertionLimit = 48;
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

// Least significant byte first; a byte that every key shares costs no pass.
// Returns the run that holds the sorted pairs, a or b.
inline KeyedResponse* radixSort(KeyedResponse* a, KeyedResponse* b, int m) {
  std::uint32_t count[8][256];
  std::memset(count, 0, sizeof count);
  for (int i = 0; i < m; ++i) {
    const std::uint64_t k = a[i].key;
    for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 0xff];
  }
  const std::uint64_t first = a[0].key;
  for (int d = 0; d < 8; ++d) {
    std::uint32_t* c = count[d];
    if (c[(first >> (8 * d)) & 0xff] == static_cast<std::uint32_t>(m)) continue;
    std::uint32_t at = 0;
    for (int x = 0; x < 256; ++x) {
      const std::uint32_t here = c[x];
      c[x] = at;
      at += here;
    }
    for (int i = 0; i < m; ++i) {
      const KeyedResponse& p = a[i];
      b[c[(p.key >> (8 * d)) & 0xff]++] = p;
    }
    KeyedResponse* t = a;
    a = b;
    b = t;
  }
  return a;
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

inline void count(std::atomic<long long>& c) {
  if (sortedScanStats.counting.load(std::memory_order_relaxed))
    c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace sorted_scan

// The plain path: R's sort of the node's values in slot order, then the gap
// scan in the order it leaves. Returns false when the node offers no cut.
inline bool sortAndScanPlain(const double* slotValue, const double* slotY,
                             int lo, int hi, double nodeSum, int nodeCount,
                             double* sortedValue, int* sortOrder, double& best,
                             double& threshold) {
  if (!sortNodeValues(slotValue, 1, lo, hi, sortedValue, sortOrder))
    return false;
  scanGaps(sortedValue, sortOrder, slotY, 1, lo, hi, nodeSum, nodeCount, best,
           threshold);
  return true;
}

// The best cut of the node's slots lo..hi, whose values and responses are
// slotValue[l] and slotY[l]: the same best and threshold, bit for bit, as
// sortAndScanPlain. best must hold the gain to beat; threshold is overwritten
// only where a greater gain is found. sortedValue and sortOrder are left in
// an unspecified state.
inline bool sortAndScan(const double* slotValue, const double* slotY, int lo,
                        int hi, double nodeSum, int nodeCount,
                        double* sortedValue, int* sortOrder,
                        const SortScratch& scratch, double& best,
                        double& threshold) {
  using namespace sorted_scan;
  const int m = hi - lo + 1;
  if (m < 2) return false;
  if (sortedScanStats.plainSortOnly.load(std::memory_order_relaxed))
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, best, threshold);
  KeyedResponse* pairs = scratch.pairs + lo;
  bool hasNaN = false;
  for (int l = lo; l <= hi; ++l) {
    const double v = slotValue[l];
    hasNaN |= (v != v);
    pairs[l - lo].key = keyOf(v);
    pairs[l - lo].y = slotY[l];
  }
  if (!hasNaN) {
    const KeyedResponse* sorted =
        m <= InsertionLimit ? (insertionSort(pairs, m), pairs)
                            : radixSort(pairs, scratch.spare + lo, m);
    if (sorted[0].key == sorted[m - 1].key) return false;
    if (scanPairs(sorted, m, nodeSum, nodeCount, best, threshold)) {
      count(sortedScanStats.fast);
      return true;
    }
  }
  count(sortedScanStats.fallback);
  return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                          sortedValue, sortOrder, best, threshold);
}

}  // namespace talvo

extern "C" void Engine_sortedScanControl(int* plainSortOnly, int* counting,
                                        double* counts, int* reset);

#endif
