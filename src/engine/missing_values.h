// Missing predictor values (NaN) in the split search, shared by every method.
//
// The rule: at a cut of variable v, the cases whose v is missing all go to
// one side. For a regression response that side is the larger child of the
// node's observed cases at the cut (the right one on equal counts), where
// an imputed median would go, and each cut between two distinct observed
// values is scored once, with the missing cases there: letting the score
// pick the side as well fits noise in small nodes, and grew less accurate
// forests in every cell of bench/missing_values.R. For class codes each cut
// is scored twice, first with the missing cases on the right, then on the
// left. A strictly greater score wins, as everywhere: so among equal scores
// the lower cut wins, and at one cut the right side. The side is stored
// with the node through its status (StatusInnerMissingLeft for the left). A
// node at which no training case had v missing sends a missing value to the
// child that received more of its cases (the right one on equal counts); a
// variable without missing values in the data never takes this path, and
// its nodes send a missing value right, the side every walk takes for a
// node split with StatusInner.
//
// Which variables may hold missing values is known per call (MissingKeys):
// only those take this path, so that a forest grown on complete data is the
// one it always was. The observed values are sorted with R's sort in slot
// order, as the plain path sorts a node: with no case missing the scan is
// the plain path's, bit for bit. A regression tree carries lists of the
// observed cases of such variables down the tree, as of complete ones, and
// scans a node from them with the same result wherever the order of tied
// values cannot change it (scanListWithMissing below).
#ifndef TALVO_MISSING_VALUES_H
#define TALVO_MISSING_VALUES_H

#include <atomic>
#include <cmath>

#include "engine/carried_order.h"
#include "engine/class_scan.h"
#include "engine/host.h"
#include "engine/node_scan.h"
#include "engine/sorted_scan.h"
#include "talvo/types.h"

namespace talvo {

// The split on missingness itself (all observed cases on one side, the
// missing ones on the other) as a further candidate cut of every node with
// missing cases: off, and reached only from the test hooks and the
// benchmark, which measure whether it helps.
extern std::atomic<bool> missingnessSplit;

// Sets the split on missingness on (1) or off (0), or leaves it (-1);
// returns whether it is on. (Out of line: engine/missing_values.cpp.)
bool missingnessSplitControl(int mode);

// Whether each candidate key (a variable, or a variable in a data set) has a
// missing value anywhere in the call's data; null where none has.
// Which side a cut sends the missing cases to (the rule at the top): the
// larger child of the observed cases, or the side the score picks; by kind,
// the larger child for regression and the score for classes.
enum class MissingSide : unsigned char { ByKind = 0, Larger = 1, Score = 2 };

struct MissingKeys {
  const unsigned char* key = nullptr;
  MissingSide side = MissingSide::ByKind;
  bool any() const { return key != nullptr; }
  bool of(Index k) const { return key && key[k]; }
  // Whether the score picks the side for a response of nClasses classes
  // (0: regression).
  bool scorePicksSide(int nClasses) const {
    return side == MissingSide::Score || (side == MissingSide::ByKind && nClasses > 0);
  }
};

// The best cut of one node's run with some values possibly missing.
struct MissingCut {
  double best = 0.0;
  double threshold = 0.0;
  bool missingLeft = false;
};

// The two sides of a cut of a regression node that moves from the lowest
// value upwards: the sums of the responses left and right (every case
// starts on the right), as the plain scan carries them.
class SumTally {
 public:
  SumTally(double nodeSum, int nodeCount)
      : right_(nodeSum), nodeTerm_(nodeSum * nodeSum / nodeCount) {}
  void move(double y) {
    left_ = left_ + y;
    right_ = right_ - y;
  }
  double gain(int nLeft, int nRight) const {
    return gapGain(left_, right_, nLeft, nRight, nodeTerm_);
  }

 private:
  double left_ = 0.0;
  double right_;
  double nodeTerm_;
};

// The same for class codes (the Gini decrease of class_scan.h).
class ClassCodeTally {
 public:
  template <class ClassAt>
  ClassCodeTally(int nClasses, int m, ClassAt classAt) : tally_(nClasses, m, classAt) {}
  void move(double y) { tally_.move(classOf(y)); }
  double gain(int nLeft, int nRight) const { return tally_.gain(nLeft, nRight); }

 private:
  ClassTally tally_;
};

// Writes the observed values of slots lo..hi (slotValue) into sortedValue
// from slot lo on, with their 1-based slot numbers in sortOrder; moves the
// responses (slotY) of the missing ones to the left of withLeft, in slot
// order. Returns the number of observed values.
template <class Tally>
int separateMissing(const double* slotValue, const double* slotY, int lo, int hi,
                    double* sortedValue, int* sortOrder, Tally& withLeft) {
  int filled = lo;
  for (int l = lo; l <= hi; ++l) {
    const double x = slotValue[l];
    if (x != x) {
      withLeft.move(slotY[l]);
      continue;
    }
    sortedValue[filled] = x;
    sortOrder[filled] = l + 1;
    ++filled;
  }
  return filled - lo;
}

// The gap scan over the observed cases in ascending order (valueAt(j) and
// yAt(j) of the j-th), with the node's `missing` missing cases tried on
// either side of every cut: withRight holds every case on the right,
// withLeft the missing ones moved left already. cut.best must start at the
// score to beat (0.0). Where orderFree is false (sums of responses, whose
// rounding depends on the order), a group of equal values with mixed
// responses followed by a cut ends the scan: false is returned and cut
// left alone, since only R's sort decides that group's order. With the
// split on missingness, the cut above every observed value (threshold
// +Inf, missing cases right) is scored last, where cuts is false (fewer
// than two distinct observed values) alone.
template <class Tally, class ValueAt, class YAt>
bool scanGapsWithMissing(int observed, int missing, ValueAt valueAt, YAt yAt,
                         bool orderFree, bool scoreSide, Tally withRight,
                         Tally withLeft, MissingCut& cut, bool cuts = true) {
  const int nodeCount = observed + missing;
  MissingCut got = cut;
  bool mixed = false;
  for (int j = 0; cuts && j + 1 < observed; ++j) {
    const double y = yAt(j);
    withRight.move(y);
    withLeft.move(y);
    const double here = valueAt(j);
    const double next = valueAt(j + 1);
    if (!(next > here)) {
      mixed |= !orderFree && sorted_scan::bitsOf(yAt(j + 1)) != sorted_scan::bitsOf(y);
      continue;
    }
    if (mixed) return false;
    const int nLeft = j + 1;
    if (!scoreSide && missing > 0) {
      // the missing cases go with the larger child of the observed ones
      const bool largerLeft = nLeft > observed - nLeft;
      const double gain = largerLeft ? withLeft.gain(nLeft + missing, observed - nLeft)
                                     : withRight.gain(nLeft, nodeCount - nLeft);
      if (gain > got.best) {
        got.best = gain;
        got.threshold = midpoint(here, next);
        got.missingLeft = largerLeft;
      }
      continue;
    }
    const double right = withRight.gain(nLeft, nodeCount - nLeft);
    if (right > got.best) {
      got.best = right;
      got.threshold = midpoint(here, next);
      // no case missing here: a missing value goes with the larger child
      got.missingLeft = missing == 0 && nLeft > nodeCount - nLeft;
    }
    if (missing == 0) continue;
    const int withMissing = nLeft + missing;
    const double left = withLeft.gain(withMissing, nodeCount - withMissing);
    if (left > got.best) {
      got.best = left;
      got.threshold = midpoint(here, next);
      got.missingLeft = true;
    }
  }
  if (missing > 0 && observed > 0 &&
      missingnessSplit.load(std::memory_order_relaxed)) {
    // every observed case left: their sum's order is that of the sort
    if (!orderFree) {
      if (mixed) return false;
      for (int j = 0; j + 1 < observed; ++j)
        if (!(valueAt(j + 1) > valueAt(j)) &&
            sorted_scan::bitsOf(yAt(j + 1)) != sorted_scan::bitsOf(yAt(j)))
          return false;
    }
    if (!cuts)
      for (int j = 0; j + 1 < observed; ++j) withRight.move(yAt(j));
    withRight.move(yAt(observed - 1));
    const double apart = withRight.gain(observed, missing);
    if (apart > got.best) {
      got.best = apart;
      got.threshold = HUGE_VAL;
      got.missingLeft = false;
    }
  }
  cut = got;
  return true;
}

// The best cut of a node's run whose values (slotValue, NaN where missing)
// and responses (slotY) are gathered for slots lo..hi; sortedValue and
// sortOrder are scratch indexed by slot. tally() makes the statistic's
// tally of the whole node, every case on the right. best stays 0.0 where
// the observed values offer no cut or none gains.
//
// The rule's order is that of R's sort of the observed values in slot
// order. Where sort is given, the kernel's pair sort serves instead, with
// the same result wherever the order of tied values cannot change it (the
// regression scan's test of sorted_scan.h; any order for class counts);
// where it can, the node is sorted by R's sort after all, and the key's tie
// hint (hintKey) sends its next nodes there straight away.
template <class MakeTally>
MissingCut bestCutWithMissing(const double* slotValue, const double* slotY, int lo,
                              int hi, double* sortedValue, int* sortOrder,
                              bool orderFree, bool scoreSide, const SortScratch* sort,
                              int hintKey, MakeTally tally) {
  using namespace sorted_scan;
  MissingCut cut;
  const auto withRight = tally();
  const int m = hi - lo + 1;
  if (sort && !plainSortOnly() && !takeSkip(*sort, hintKey, m)) {
    // the observed pairs in slot order, compacted into the spare run, then
    // sorted into the pairs as the kernel sorts a node's slots
    auto withLeft = tally();
    ValuedResponse* run = sort->spare + lo;
    int observed = 0;
    double least = 0.0, greatest = 0.0;
    for (int l = lo; l <= hi; ++l) {
      const double x = slotValue[l];
      if (x != x) {
        withLeft.move(slotY[l]);
        continue;
      }
      if (observed == 0) least = greatest = x;
      least = x < least ? x : least;
      greatest = x > greatest ? x : greatest;
      run[observed++] = ValuedResponse{x, slotY[l]};
    }
    if (observed == 0) return cut;
    if (observed < 2 || !(least < greatest)) {
      if (!missingnessSplit.load(std::memory_order_relaxed)) return cut;
      // no cut between observed values; the split on missingness only
      if (scanGapsWithMissing(
              observed, m - observed, [=](int j) { return run[j].x; },
              [=](int j) { return run[j].y; }, orderFree, scoreSide, withRight, withLeft, cut,
              false))
        return cut;
    } else {
      ValuedResponse* pairs = sort->pairs + lo;
      if (observed > InsertionLimit && spreadable(least, greatest, observed)) {
        spreadByValue(RunSource{run}, observed, least, greatest, pairs, run, 0);
        insertionSort(pairs, observed);
      } else {
        for (int i = 0; i < observed; ++i) pairs[i] = run[i];
        if (observed <= InsertionLimit)
          insertionSort(pairs, observed);
        else
          comparisonSort(pairs, observed);
      }
      if (scanGapsWithMissing(
              observed, m - observed, [=](int j) { return pairs[j].x; },
              [=](int j) { return pairs[j].y; }, orderFree, scoreSide, withRight, withLeft,
              cut))
        return cut;
    }
    hintOf(*sort, hintKey) = TieProne | Seen | RetryAfter;
  }
  auto withLeft = tally();
  const int observed =
      separateMissing(slotValue, slotY, lo, hi, sortedValue, sortOrder, withLeft);
  if (observed == 0) return cut;
  const int last = lo + observed - 1;
  host::sortWithIndex(sortedValue, sortOrder, lo + 1, last + 1);
  const bool cuts = sortedValue[lo] < sortedValue[last];
  if (!cuts && !missingnessSplit.load(std::memory_order_relaxed)) return cut;
  scanGapsWithMissing(
      observed, m - observed, [=](int j) { return sortedValue[lo + j]; },
      [=](int j) { return slotY[sortOrder[lo + j] - 1]; }, true, scoreSide, withRight,
      withLeft, cut, cuts);
  return cut;
}

// The same for the response's kind: regression (nClasses 0), with the
// node's sum and count, or class codes; scoreSide: whether the score picks
// the side of the missing cases (MissingKeys::scorePicksSide).
inline MissingCut bestCutWithMissing(const double* slotValue, const double* slotY,
                                     int lo, int hi, double nodeSum, int nodeCount,
                                     int nClasses, bool scoreSide, double* sortedValue,
                                     int* sortOrder, const SortScratch* sort,
                                     int hintKey) {
  if (nClasses > 0)
    return bestCutWithMissing(
        slotValue, slotY, lo, hi, sortedValue, sortOrder, true, scoreSide, sort,
        hintKey, [&] {
          return ClassCodeTally(nClasses, hi - lo + 1,
                                [&](int i) { return classOf(slotY[lo + i]); });
        });
  return bestCutWithMissing(slotValue, slotY, lo, hi, sortedValue, sortOrder, false,
                            scoreSide, sort, hintKey,
                            [&] { return SumTally(nodeSum, nodeCount); });
}

// Carried lists of a key with missing values: the observed cases of a node
// in ascending order, ranked as carried_order.h ranks them, then its missing
// cases with MissingRank, in sample order. A split divides a list stably, so
// every node's list keeps that form, and its missing cases stay in the order
// of the node's slots (the case index is the identity at the root and every
// partition is stable), the order in which the plain path adds them up.
// With the split on missingness on, no such key keeps a list.
const std::uint32_t MissingRank = 0xffffffffu;

// Builds the list of a key with missing values at the root from its m
// values in sample order (value[i], NaN where missing; overwritten), as
// buildKeyOrder builds one of a complete key: ids is a run of m doubles.
// Where the observed values offer no cut anywhere (fewer than two distinct
// ones) the key is Constant.
template <class YOf>
inline KeyOrder buildKeyOrderWithMissing(double* value, YOf y, int m, OrderEntry* list,
                                         const SortScratch& scratch, double* ids) {
  if (missingnessSplit.load(std::memory_order_relaxed)) return KeyOrder::None;
  int observed = 0;
  double least = 0.0, greatest = 0.0;
  for (int i = 0; i < m; ++i) {
    const double v = value[i];
    if (v != v) continue;
    if (observed == 0) least = greatest = v;
    least = v < least ? v : least;
    greatest = v > greatest ? v : greatest;
    value[observed] = v;
    ids[observed] = i;
    ++observed;
  }
  if (observed < 2 || !(least < greatest)) return KeyOrder::Constant;
  const auto observedY = [&](int i) { return y(static_cast<std::uint32_t>(ids[i])); };
  if (probeRejects([value](int i) { return value[i]; }, observedY, observed))
    return KeyOrder::None;
  const KeyOrder kind =
      sortIntoList(value, ids, y, observed, least, greatest, list, scratch);
  if (kind != KeyOrder::Listed) return kind;
  int at = observed;
  for (int i = 0, next = 0; i < m; ++i) {
    if (next < observed && ids[next] == i) {
      ++next;
      continue;
    }
    list[at++] = OrderEntry{MissingRank, static_cast<std::uint32_t>(i)};
  }
  return KeyOrder::Listed;
}

// The gap scan of scanGapsWithMissing for a regression node read from a
// list (e the node's entries, the first observed of them observed, the
// other missing ones; yAt(j) the response of entry j; missingLeft and
// missingRight the two sums with the missing cases moved left, in slot
// order, as SumTally moves them), without the split on missingness: the
// same sums and gains, compared in the same order, walked as scanAscending
// walks a list, in runs that branch on no neighbour. bestAt is the entry
// left of the best cut (-1: none gains more than cut.best).
template <class YAt>
bool scanListGaps(const OrderEntry* e, int observed, int missing, YAt yAt,
                  double nodeSum, double missingLeft, double missingRight,
                  MissingCut& cut, int& bestAt) {
  using sorted_scan::ScanChunk;
  using sorted_scan::bitsOf;
  const int nodeCount = observed + missing;
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  // the sums left and right with the missing cases right, then left: a cut
  // sends them with the larger child of the observed cases, the left one
  // from the cut after entry half on
  double rightLeft = 0.0, rightRight = nodeSum;
  double leftLeft = missingLeft, leftRight = missingRight;
  const int half = observed / 2;
  double sumLeft[ScanChunk];
  double sumRight[ScanChunk];
  int cutAt[ScanChunk];
  MissingCut got = cut;
  int gotAt = -1;
  bool mixed = false;
  bool mixedThenCut = false;
  double y = observed > 1 ? yAt(0) : 0.0;
  for (int from = 0; from + 1 < observed; from += ScanChunk) {
    const int to = from + ScanChunk < observed - 1 ? from + ScanChunk : observed - 1;
    int cuts = 0;
    for (int j = from; j < to; ++j) {
      const double next = yAt(j + 1);
      rightLeft = rightLeft + y;
      rightRight = rightRight - y;
      leftLeft = leftLeft + y;
      leftRight = leftRight - y;
      const bool isCut = e[j + 1].rank > e[j].rank;
      const bool largerLeft = j >= half;
      sumLeft[cuts] = largerLeft ? leftLeft : rightLeft;
      sumRight[cuts] = largerLeft ? leftRight : rightRight;
      cutAt[cuts] = j;
      cuts += isCut;
      mixedThenCut |= isCut & mixed;
      mixed |= !isCut & (bitsOf(next) != bitsOf(y));
      y = next;
    }
    if (mixedThenCut) return false;
    for (int i = 0; i < cuts; ++i) {
      const int nLeft = cutAt[i] + 1;
      const bool largerLeft = cutAt[i] >= half;
      const int withMissing = largerLeft ? nLeft + missing : nLeft;
      const double gain = gapGainPaired(sumLeft[i], sumRight[i], withMissing,
                                        nodeCount - withMissing, nodeTerm);
      if (gain > got.best) {
        got.best = gain;
        gotAt = cutAt[i];
        got.missingLeft = largerLeft;
      }
    }
  }
  cut = got;
  bestAt = gotAt;
  return true;
}

// The best cut of a regression node's slots lo..hi of a key with missing
// values from its list (valueOf(id) the key's value at sample position id):
// cut as bestCutWithMissing leaves it, bit for bit, or NeedsSort (cut left
// alone) where a group of equal values with mixed responses is followed by
// a cut, and only R's sort decides the group's order.
template <class ValueOf>
CarriedScan scanListWithMissing(const CarriedOrder& order, int key, int lo, int hi,
                                SampleResponses y, ValueOf valueOf, double nodeSum,
                                int nodeCount, MissingCut& cut) {
  if (order.of(key) == KeyOrder::Constant) return CarriedScan::NoCut;
  const OrderEntry* e = order.list(key) + lo;
  const int m = hi - lo + 1;
  int observed = m;
  while (observed > 0 && e[observed - 1].rank == MissingRank) --observed;
  if (observed == 0) return CarriedScan::NoCut;
  if (!(e[0].rank < e[observed - 1].rank)) return CarriedScan::NoCut;
  const auto yAt = [e, y](int j) {
    return y.y[static_cast<Index>(e[j].id) * y.stride];
  };
  double missingLeft = 0.0, missingRight = nodeSum;
  for (int j = observed; j < m; ++j) {
    const double missingY = yAt(j);
    missingLeft = missingLeft + missingY;
    missingRight = missingRight - missingY;
  }
  MissingCut got;
  int at = -1;
  if (!scanListGaps(e, observed, m - observed, yAt, nodeSum, missingLeft, missingRight,
                    got, at)) {
    sorted_scan::count(sortedScanStats.fallback);
    return CarriedScan::NeedsSort;
  }
  if (at >= 0) got.threshold = midpoint(valueOf(e[at].id), valueOf(e[at + 1].id));
  sorted_scan::count(sortedScanStats.fast);
  sorted_scan::count(sortedScanStats.carried);
  cut = got;
  return CarriedScan::Scanned;
}

// Marks in column[0 .. width-1] the columns of count rows (column j of row
// c at x[j + width * c]) that hold a NaN; returns whether any does.
inline bool markMissingColumns(const double* x, Index width, Index count,
                               unsigned char* column) {
  for (Index j = 0; j < width; ++j) column[j] = 0;
  for (Index c = 0; c < count; ++c) {
    const double* row = x + width * c;
    for (Index j = 0; j < width; ++j) column[j] |= row[j] != row[j];
  }
  bool any = false;
  for (Index j = 0; j < width; ++j) any |= column[j] != 0;
  return any;
}

// The variables of rows of nVars values (variable v of case c at
// x[v + nVars * c]) that have a missing value, in R's transient memory.
inline MissingKeys findMissingVariables(const double* x, int nVars, Index nCases) {
  unsigned char* key = host::transient<unsigned char>(nVars);
  return markMissingColumns(x, nVars, nCases, key) ? MissingKeys{key} : MissingKeys{};
}

}  // namespace talvo

#endif
