// Missing predictor values (NaN) in the split search, shared by every method.
//
// The rule: at a cut of variable v, the cases whose v is missing all go to
// one side. Each cut between two distinct observed values is scored twice,
// first with the missing cases on the right, then on the left, and a
// strictly greater score wins, as everywhere: so among equal scores the
// lower cut wins, and at one cut the right side. The side is stored with the
// node through its status (StatusInnerMissingLeft for the left). A node at
// which no training case had v missing sends a missing value to the child
// that received more of its cases (the right one on equal counts), as an
// imputed median would go; a variable without missing values in the data
// never takes this path, and its nodes send a missing value right, the side
// every walk takes for a node split with StatusInner.
//
// Which variables may hold missing values is known per call (MissingKeys):
// only those take this path, so that a forest grown on complete data is the
// one it always was. The observed values are sorted with R's sort in slot
// order, as the plain path sorts a node: with no case missing the scan is
// the plain path's, bit for bit.
#ifndef TALVO_MISSING_VALUES_H
#define TALVO_MISSING_VALUES_H

#include <atomic>
#include <cmath>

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
struct MissingKeys {
  const unsigned char* key = nullptr;
  bool any() const { return key != nullptr; }
  bool of(Index k) const { return key && key[k]; }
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
                         bool orderFree, Tally withRight, Tally withLeft,
                         MissingCut& cut, bool cuts = true) {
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
                              bool orderFree, const SortScratch* sort, int hintKey,
                              MakeTally tally) {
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
              [=](int j) { return run[j].y; }, orderFree, withRight, withLeft, cut,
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
              [=](int j) { return pairs[j].y; }, orderFree, withRight, withLeft, cut))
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
      [=](int j) { return slotY[sortOrder[lo + j] - 1]; }, true, withRight,
      withLeft, cut, cuts);
  return cut;
}

// The same for the response's kind: regression (nClasses 0), with the
// node's sum and count, or class codes.
inline MissingCut bestCutWithMissing(const double* slotValue, const double* slotY,
                                     int lo, int hi, double nodeSum, int nodeCount,
                                     int nClasses, double* sortedValue,
                                     int* sortOrder, const SortScratch* sort,
                                     int hintKey) {
  if (nClasses > 0)
    return bestCutWithMissing(
        slotValue, slotY, lo, hi, sortedValue, sortOrder, true, sort, hintKey, [&] {
          return ClassCodeTally(nClasses, hi - lo + 1,
                                [&](int i) { return classOf(slotY[lo + i]); });
        });
  return bestCutWithMissing(slotValue, slotY, lo, hi, sortedValue, sortOrder, false,
                            sort, hintKey, [&] { return SumTally(nodeSum, nodeCount); });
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
