// The best cut of one node for one candidate variable: the node's values in
// ascending order and the gap scan over them, without R's comparison sort
// wherever its order of tied values cannot change the result.
//
// The scan uses the sorted order in two ways only: the values (the "strictly
// greater" test between neighbours and the midpoint at a cut) and the order in
// which the responses enter the left sum and leave the right sum. Within a
// group of equal values, the order in which R's sort leaves the cases changes
// the result only if their responses differ in some bit. So the values are
// sorted here as (value, response) pairs by a bucket sort: the pairs are
// spread over buckets of equal width between the least and the greatest value,
// large buckets again the same way, and one insertion pass finishes the
// rest. Where some group of equal values, other than the last, mixes
// responses, or where a value is NaN, the node is scanned exactly as before:
// R's sort of its values in slot order, then the gap scan in that order.
//
// Both zeros are equal values, as under R's sort, and the threshold between
// a zero and a nonzero neighbour is the same double for either sign.
#ifndef TALVO_ENGINE_SORTED_SCAN_H
#define TALVO_ENGINE_SORTED_SCAN_H

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "engine/node_scan.h"
#include "talvo/types.h"
#include "engine/workspace.h"

namespace talvo {

struct ValuedResponse {
  double x;
  double y;
};

// Working memory of the kernel: the pairs and the bucket sort's spare run,
// sampleCap each and indexed by slot like the sort's arrays beside them (16
// bytes per slot each), and a table of TieHints bytes, one per candidate key
// (variable, or variable and data set, modulo its size): whether the key was
// scanned before (Seen), whether a scan of it ever needed R's sort
// (TieProne) and, after such a scan, how many more of its scans of nodes up
// to SkipLimit cases go straight to R's sort.
const int TieHints = 4096;

struct SortScratch {
  ValuedResponse* pairs = nullptr;
  ValuedResponse* spare = nullptr;
  unsigned char* tieHint = nullptr;

  void carve(Carver& c, Index sampleCap) {
    pairs = c.take<ValuedResponse>(sampleCap);
    spare = c.take<ValuedResponse>(sampleCap);
    tieHint = c.take<unsigned char>(TieHints);
  }
};

// Which paths the numeric candidates may take: the lists carried down the
// tree where a tree keeps them, then the kernel, then R's sort (Carried, the
// default); the kernel and R's sort only; or R's sort of every candidate.
enum class ScanMode : int { Carried = 0, PlainSort = 1, Kernel = 2 };

// Counts of the kernel's outcomes and the switch of the paths; both are
// reached only from the test hooks and the benchmark.
struct SortedScanStats {
  std::atomic<ScanMode> mode{ScanMode::Carried};
  std::atomic<bool> counting{false};
  std::atomic<long long> fast{0};      // scanned without R's sort
  std::atomic<long long> fallback{0};  // scanned again after R's sort
  std::atomic<long long> carried{0};   // of the fast ones, from carried lists
};

extern SortedScanStats sortedScanStats;

inline bool plainSortOnly() {
  return sortedScanStats.mode.load(std::memory_order_relaxed) ==
         ScanMode::PlainSort;
}

namespace sorted_scan {

const int InsertionLimit = 32;
const int MaxBuckets = 2048;
const int MaxDepth = 3;  // deeper buckets are left to std::sort
const int ProbeSize = 24;
const unsigned char RetryAfter = 32;
const unsigned char TieProne = 0x80;  // the hint's flags; the count below them
const unsigned char Seen = 0x40;
const unsigned char SkipMask = 0x3f;
const int SkipLimit = 1024;  // larger nodes are always probed instead

inline std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline void insertionSort(ValuedResponse* a, int m) {
  for (int i = 1; i < m; ++i) {
    const ValuedResponse p = a[i];
    int j = i - 1;
    while (j >= 0 && a[j].x > p.x) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = p;
  }
}

inline void comparisonSort(ValuedResponse* a, int m) {
  std::sort(a, a + m, [](const ValuedResponse& p, const ValuedResponse& q) {
    return p.x < q.x;
  });
}

inline int bucketCount(int m) { return m < MaxBuckets ? m : MaxBuckets; }

// Whether m values from lo to hi (no NaN, lo < hi) can be spread over buckets
// of equal width: the width and the scale must be finite doubles.
inline bool spreadable(double lo, double hi, int m) {
  const double range = hi - lo;
  return range <= DBL_MAX && bucketCount(m) / range <= DBL_MAX;
}

// The pairs of a source by position: the node's slots, or a run of pairs.
struct SlotSource {
  const double* value;
  const double* y;
  double x(int i) const { return value[i]; }
  ValuedResponse pair(int i) const { return ValuedResponse{value[i], y[i]}; }
};
struct RunSource {
  const ValuedResponse* run;
  double x(int i) const { return run[i].x; }
  ValuedResponse pair(int i) const { return run[i]; }
};

inline void sortRun(ValuedResponse* a, ValuedResponse* spare, int m, int depth);

// Spreads the m pairs of src, whose values lie from lo to hi (spreadable),
// into out by bucket: the bucket of value v is (v - lo) * scale rounded down,
// which never decreases as v grows, so every bucket holds values no greater
// than the next one's. Buckets of more than InsertionLimit pairs are sorted
// in place, one after the other, each with the start of scratch (m long)
// beside it: the same few pages serve every bucket, so that a large node
// touches little more of the spare run than its largest bucket. Smaller
// buckets are left for an insertion pass over the whole run. scratch may be
// src's own memory.
template <class Source>
inline void spreadByValue(const Source& src, int m, double lo, double hi,
                          ValuedResponse* out, ValuedResponse* scratch,
                          int depth) {
  const std::uint32_t buckets = static_cast<std::uint32_t>(bucketCount(m));
  const double scale = buckets / (hi - lo);
  auto bucketOf = [&](double v) {
    const std::uint32_t b = static_cast<std::uint32_t>((v - lo) * scale);
    return b < buckets ? b : buckets - 1;
  };
  // start[b + 1] counts bucket b; after the prefix sums start[b] is where
  // bucket b begins, and after the spread where it ends.
  std::uint32_t start[MaxBuckets + 1];
  std::memset(start, 0, sizeof(std::uint32_t) * (buckets + 1));
  for (int i = 0; i < m; ++i) ++start[bucketOf(src.x(i)) + 1];
  std::uint32_t largest = 0;
  for (std::uint32_t b = 0; b < buckets; ++b) {
    largest = start[b + 1] > largest ? start[b + 1] : largest;
    start[b + 1] += start[b];
  }
  for (int i = 0; i < m; ++i) out[start[bucketOf(src.x(i))]++] = src.pair(i);
  if (largest <= static_cast<std::uint32_t>(InsertionLimit)) return;
  std::uint32_t from = 0;
  for (std::uint32_t b = 0; b < buckets; ++b) {
    const std::uint32_t to = start[b];
    const int count = static_cast<int>(to - from);
    if (count > InsertionLimit)
      sortRun(out + from, scratch, count, depth + 1);
    from = to;
  }
}

// Sorts a run of m pairs of a large bucket in place, spare being as long.
inline void sortRun(ValuedResponse* a, ValuedResponse* spare, int m,
                    int depth) {
  double lo = a[0].x;
  double hi = lo;
  for (int i = 1; i < m; ++i) {
    const double v = a[i].x;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  if (!(lo < hi)) return;
  if (depth >= MaxDepth || !spreadable(lo, hi, m)) {
    comparisonSort(a, m);
    return;
  }
  spreadByValue(RunSource{a}, m, lo, hi, spare, a, depth);
  insertionSort(spare, m);
  std::memcpy(a, spare, sizeof(ValuedResponse) * m);
}

// The node's m values and responses, from least to greatest (no NaN,
// least < greatest), sorted into pairs; spare is as long. Kept out of line,
// so that profiles show the sort apart from the search around it (one call
// per candidate scan).
__attribute__((noinline)) inline void sortSlots(const double* value, const double* y, int m,
                      double least, double greatest, ValuedResponse* pairs,
                      ValuedResponse* spare) {
  const SlotSource src{value, y};
  if (m > InsertionLimit && spreadable(least, greatest, m)) {
    spreadByValue(src, m, least, greatest, pairs, spare, 0);
    insertionSort(pairs, m);
    return;
  }
  for (int i = 0; i < m; ++i) pairs[i] = src.pair(i);
  if (m <= InsertionLimit)
    insertionSort(pairs, m);
  else
    comparisonSort(pairs, m);
}

// How a gap scan walks its cases: case by case, branching at every cut
// (where equal neighbours are rare, as among the kernel's sorted pairs), or
// in runs of up to ScanChunk cases that branch on no neighbour (the carried
// lists, where bootstrap copies make equal neighbours follow no pattern): a
// run is walked first, keeping the running sums of every case and counting
// past those that a cut follows, then the gains of the run's cuts are
// computed and compared in order.
enum class ScanWalk { CaseByCase, InRuns };
const int ScanChunk = 64;

// Whether adding the k doubles add(0..k-1) to start, one after the other,
// gives the same double in every order of the k. It does where start is a
// normal double of some binade [2^e, 2^(e+1)) (or its negative) and every
// sum in any order stays well inside it: there the doubles are the multiples
// of u = 2^(e-52), so each addition adds the addend rounded to a multiple of
// u, exactly, unless the addend lies halfway between two multiples (then
// the rounding to even depends on the sum so far, and so on the order). The
// distances of start to the binade's ends are exact; 2 T + 2 k u, T the sum
// of the addends' magnitudes, bounds every partial sum's distance from
// start with room to spare. False says nothing.
template <class Addend>
inline bool absorbedInAnyOrder(double start, Addend add, int k) {
  const double size = std::fabs(start);
  if (!(size >= DBL_MIN) || !(size <= DBL_MAX)) return false;
  const int e = std::ilogb(size);
  if (e < DBL_MIN_EXP + 53) return false;  // keep u / 2 a normal double
  const double low = std::ldexp(1.0, e);
  const double u = std::ldexp(1.0, e - 52);
  double total = 0.0;
  for (int i = 0; i < k; ++i) {
    const double a = std::fabs(add(i));
    if (!(a <= DBL_MAX) || std::fmod(a, u) == 0.5 * u) return false;
    total += a;
  }
  const double room = 2.0 * total + 2.0 * k * u;
  return size - low > room && 2.0 * low - size > room;
}

// The largest group of equal values with mixed responses whose every order
// is tried where the rule above cannot tell (4! = 24 orders).
const int MaxOrderTried = 4;

// Whether the running sums leave the group of equal values in slots
// first..last with the same two doubles in every order of its members, from
// left and right in front of it, adding each member's response to the left
// sum and taking it from the right one, as the scan does. Then the order in
// which R's sort leaves the group changes nothing the scan computes: no cut
// falls inside a group, and every later sum starts from the same two
// doubles. Large sums absorb small responses each with its own rounding
// (absorbedInAnyOrder); otherwise every order of a small group is tried.
template <class YAt>
inline bool sumsOrderFree(YAt yAt, int first, int last, double left,
                          double right) {
  const int k = last - first + 1;
  if (absorbedInAnyOrder(left, [&](int i) { return yAt(first + i); }, k) &&
      absorbedInAnyOrder(right, [&](int i) { return yAt(first + i); }, k))
    return true;
  if (k > MaxOrderTried) return false;
  std::uint64_t member[MaxOrderTried];
  for (int i = 0; i < k; ++i) member[i] = bitsOf(yAt(first + i));
  std::sort(member, member + k);
  bool known = false;
  std::uint64_t leftBits = 0;
  std::uint64_t rightBits = 0;
  do {
    double l = left;
    double r = right;
    for (int i = 0; i < k; ++i) {
      double y;
      std::memcpy(&y, &member[i], sizeof y);
      l = l + y;
      r = r - y;
    }
    if (!known) {
      leftBits = bitsOf(l);
      rightBits = bitsOf(r);
      known = true;
    } else if (bitsOf(l) != leftBits || bitsOf(r) != rightBits) {
      return false;
    }
  } while (std::next_permutation(member, member + k));
  return true;
}

// The gap scan over a node's m cases in ascending order of their values:
// yAt(j) is the response of the j-th case, greater(j) whether the value of
// case j + 1 is greater than that of case j. The same arithmetic, in the same
// order, as scanGaps, whichever the walk. Returns false, leaving best and
// bestAt alone, when a group of equal values with mixed responses is followed
// by a cut and its order could change the sums (sumsOrderFree); otherwise
// bestAt is the last case left of the best cut that gains more than best, or
// -1 where none does.
template <ScanWalk Walk, class YAt, class Greater>
inline bool scanAscending(int m, YAt yAt, Greater greater, double nodeSum,
                          int nodeCount, double& best, int& bestAt) {
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  double leftSum = 0.0;
  double rightSum = nodeSum;
  double gotBest = best;
  int gotAt = -1;
  bool mixed = false;
  // The cut after case j, with these sums on its two sides.
  const auto score = [&](double left, double right, int j) {
    const int nLeft = j + 1;
    const double gain =
        gapGainPaired(left, right, nLeft, nodeCount - nLeft, nodeTerm);
    if (gain > gotBest) {
      gotBest = gain;
      gotAt = j;
    }
  };
  if constexpr (Walk == ScanWalk::CaseByCase) {
    // the first case of the group of equal values being walked, and the
    // sums in front of it
    int groupFirst = 0;
    double groupLeft = leftSum;
    double groupRight = rightSum;
    for (int j = 0; j + 1 < m; ++j) {
      const double y = yAt(j);
      leftSum = leftSum + y;
      rightSum = rightSum - y;
      if (greater(j)) {
        if (mixed) {
          if (!sumsOrderFree(yAt, groupFirst, j, groupLeft, groupRight)) return false;
          mixed = false;
        }
        score(leftSum, rightSum, j);
        groupFirst = j + 1;
        groupLeft = leftSum;
        groupRight = rightSum;
      } else if (sorted_scan::bitsOf(yAt(j + 1)) != sorted_scan::bitsOf(y)) {
        mixed = true;
      }
    }
  } else {
    bool mixedThenCut = false;
    double leftAt[ScanChunk];
    double rightAt[ScanChunk];
    int cutAt[ScanChunk];
    double y = m > 1 ? yAt(0) : 0.0;
    for (int from = 0; from + 1 < m; from += ScanChunk) {
      const int to = from + ScanChunk < m - 1 ? from + ScanChunk : m - 1;
      int cuts = 0;
      for (int j = from; j < to; ++j) {
        const double next = yAt(j + 1);
        leftSum = leftSum + y;
        rightSum = rightSum - y;
        const bool cut = greater(j);
        leftAt[cuts] = leftSum;
        rightAt[cuts] = rightSum;
        cutAt[cuts] = j;
        cuts += cut;
        mixedThenCut |= cut & mixed;
        mixed |= !cut & (sorted_scan::bitsOf(next) != sorted_scan::bitsOf(y));
        y = next;
      }
      // A group of mixed responses before a cut: the case-by-case walk, the
      // same arithmetic from the start, tells whether its order matters.
      if (mixedThenCut)
        return scanAscending<ScanWalk::CaseByCase>(m, yAt, greater, nodeSum,
                                                   nodeCount, best, bestAt);
      for (int i = 0; i < cuts; ++i) score(leftAt[i], rightAt[i], cutAt[i]);
    }
  }
  best = gotBest;
  bestAt = gotAt;
  return true;
}

// The gap scan over sorted pairs. Returns false, leaving best and threshold
// alone, when a group of equal values with mixed responses is followed by a
// cut; threshold is overwritten only where a greater gain is found.
inline bool scanPairs(const ValuedResponse* e, int m, double nodeSum,
                      int nodeCount, double& best, double& threshold) {
  int at = -1;
  if (!scanAscending<ScanWalk::CaseByCase>(
          m, [e](int j) { return e[j].y; },
          [e](int j) { return e[j + 1].x > e[j].x; }, nodeSum, nodeCount, best, at))
    return false;
  if (at >= 0) threshold = midpoint(e[at].x, e[at + 1].x);
  return true;
}

// True when the node's first few slots already show ties of mixed responses
// as dense as those of a variable on few values: two groups of equal values
// with mixed responses below a greater value, or one of at least three
// cases. The whole node then holds many such groups, and its scan would end
// in R's sort anyway (some group's order changes the sums). Cheap next to
// either sort, it spares tie-heavy variables the kernel's own sort. A single
// pair is left to the scan: a rare tie of a continuous variable mostly
// leaves the sums the same in every order.
inline bool probeMixedTies(const double* slotValue, const double* slotY,
                           int lo) {
  ValuedResponse probe[ProbeSize];
  for (int j = 0; j < ProbeSize; ++j) {
    const double v = slotValue[lo + j];
    if (v != v) return true;
    probe[j].x = v;
    probe[j].y = slotY[lo + j];
  }
  insertionSort(probe, ProbeSize);
  bool mixed = false;
  int members = 1;
  int mixedGroups = 0;
  for (int j = 0; j + 1 < ProbeSize; ++j) {
    if (probe[j + 1].x > probe[j].x) {
      if (mixed && (++mixedGroups >= 2 || members >= 3)) return true;
      mixed = false;
      members = 1;
    } else {
      ++members;
      mixed |= bitsOf(probe[j + 1].y) != bitsOf(probe[j].y);
    }
  }
  return false;
}

// The least and greatest of the values of slots lo..hi, and whether one is
// NaN (then the two are of no use).
struct ValueRange {
  bool hasNaN;
  double least;
  double greatest;
};
inline ValueRange rangeOf(const double* value, int lo, int hi) {
  ValueRange r{false, value[lo], value[lo]};
  for (int l = lo; l <= hi; ++l) {
    const double v = value[l];
    r.hasNaN |= (v != v);
    r.least = v < r.least ? v : r.least;
    r.greatest = v > r.greatest ? v : r.greatest;
  }
  return r;
}

inline void count(std::atomic<long long>& c) {
  if (sortedScanStats.counting.load(std::memory_order_relaxed))
    c.fetch_add(1, std::memory_order_relaxed);
}

inline unsigned char& hintOf(const SortScratch& scratch, int hintKey) {
  return scratch.tieHint[static_cast<unsigned>(hintKey) % TieHints];
}

}  // namespace sorted_scan

// Whether the scan of key hintKey over a node of m cases goes straight to
// R's sort on the key's hint alone (a skip left and the node not above
// SkipLimit); if so, the skip is taken and the scan counted. A caller that
// asks before gathering can write the input of R's sort while it gathers,
// then call sortAndScanPlain; sortAndScan asks the same itself.
inline bool takeSkip(const SortScratch& scratch, int hintKey, int m) {
  using namespace sorted_scan;
  if (m < 2 || m > SkipLimit || plainSortOnly()) return false;
  unsigned char& hint = hintOf(scratch, hintKey);
  if ((hint & SkipMask) == 0) return false;
  --hint;
  count(sortedScanStats.fallback);
  return true;
}

// Whether a scan of key hintKey ever needed R's sort. Such a key's next
// nodes most likely need it again, so a caller does well to write the input
// of R's sort while it gathers (SortInput::Gathered), sparing the copy.
inline bool tieProne(const SortScratch& scratch, int hintKey) {
  return (sorted_scan::hintOf(scratch, hintKey) & sorted_scan::TieProne) != 0;
}

// Where a candidate's values come from: sortedValue and sortOrder may already
// hold them in slot order (and the slot numbers), written by the caller's
// gather, or they are copied from slotValue.
enum class SortInput { FromSlots, Gathered };

// The plain path: R's sort of the node's values in slot order, then the gap
// scan in the order it leaves. Returns false when the node offers no cut.
// (Out of line: one copy serves every method.)
bool sortAndScanPlain(const double* slotValue, const double* slotY, int lo,
                      int hi, double nodeSum, int nodeCount,
                      double* sortedValue, int* sortOrder, SortInput in,
                      double& best, double& threshold);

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
// the probe are probed before the kernel's sort, at the key's first scan and
// once it has needed R's sort at all (a probe that finds mixed ties renews
// the count). Both spare
// tie-heavy variables a sort whose result would be thrown away, while a
// variable with a rare tie of mixed responses (two equal draws of a
// continuous variable) loses only a few nodes of moderate size besides those
// that hold the tie, and a variable without such ties pays for no probes.
// (Out of line: one copy serves every method.)
bool sortAndScan(const double* slotValue, const double* slotY, int lo, int hi,
                 double nodeSum, int nodeCount, double* sortedValue,
                 int* sortOrder, SortInput in, const SortScratch& scratch,
                 int hintKey, double& best, double& threshold);

// Test and benchmark control of the numeric split search. mode (0: carried
// lists, kernel and R's sort; 1: R's sort of every candidate; 2: the kernel
// and R's sort, no carried lists) and counting are set where they hold one of
// their values and left alone otherwise; counts[0..2] receives the scans done
// without R's sort, those scanned again after it and, of the first, those
// read from carried lists; reset sets all three to zero afterwards.
void sortedScanControl(int mode, int counting, bool reset, double* counts);

}  // namespace talvo

#endif
