/*
 * Searches one node's values for the best cut when the responses are classes. Slot arrays are
 * sorted first, by R's sort or by the kernel's, while a carried list is walked as it stands. Each
 * route hands scanClassesAscending a class lookup and a test for a value change after position j,
 * then turns the returned position into a midpoint or a gap.
 */
#include "engine/class_scan.h"

#include <cmath>
#include <vector>

namespace talvo {

namespace {

// R's sort of the node's values in slot order, then the scan in the order it
// leaves them.
bool scanAfterPlainSort(const double* slotValue, const double* slotY, int lo,
                        int hi, int nClasses, double* sortedValue,
                        int* sortOrder, SortInput in, double& best,
                        double& threshold) {
  // sortGathered is not given slotValue, so with Gathered input sortedValue and sortOrder must be
  // filled before the call.
  const bool cuts = in == SortInput::Gathered
                        ? sortGathered(sortedValue, sortOrder, lo, hi)
                        : sortNodeValues(slotValue, lo, hi, sortedValue, sortOrder);
  if (!cuts) return false;
  const double* value = sortedValue + lo;
  const int* order = sortOrder + lo;
  // sortOrder holds 1-based slots: an entry of 5 reads slotY[4].
  const int at = scanClassesAscending(
      nClasses, hi - lo + 1, [=](int j) { return classOf(slotY[order[j] - 1]); },
      [=](int j) { return value[j + 1] > value[j]; }, best);
  if (at >= 0) threshold = midpoint(value[at], value[at + 1]);
  return true;
}

// The scan with R's sort (plain) or the kernel's where no value is NaN.
bool scanClasses(bool plain, const double* slotValue, const double* slotY,
                 int lo, int hi, int nClasses, double* sortedValue,
                 int* sortOrder, SortInput in, const SortScratch& scratch,
                 double& best, double& threshold) {
  using namespace sorted_scan;
  const int m = hi - lo + 1;
  if (m < 2) return false;
  const ValueRange range = rangeOf(slotValue, lo, hi);
  // Tested before the range check below, since a NaN has no place in the kernel's ascending order.
  if (range.hasNaN || plain)
    return scanAfterPlainSort(slotValue, slotY, lo, hi, nClasses, sortedValue,
                              sortOrder, in, best, threshold);
  if (!(range.least < range.greatest)) return false;
  // Offsetting the scratch by lo lets nodes with disjoint slots share it.
  ValuedResponse* pairs = scratch.pairs + lo;
  sortSlots(slotValue + lo, slotY + lo, m, range.least, range.greatest, pairs,
            scratch.spare + lo);
  const int at = scanClassesAscending(
      nClasses, m, [=](int j) { return classOf(pairs[j].y); },
      [=](int j) { return pairs[j + 1].x > pairs[j].x; }, best);
  // Without a chosen cut threshold keeps the caller's value, yet the result is still true: it
  // reports a scan, not a gain.
  if (at >= 0) threshold = midpoint(pairs[at].x, pairs[at + 1].x);
  return true;
}

}  // namespace

bool sortAndScanClasses(const double* slotValue, const double* slotY, int lo,
                        int hi, int nClasses, double* sortedValue,
                        int* sortOrder, SortInput in, const SortScratch& scratch,
                        double& best, double& threshold) {
  return scanClasses(plainSortOnly(), slotValue, slotY, lo, hi, nClasses,
                     sortedValue, sortOrder, in, scratch, best, threshold);
}

CarriedScan scanKeyClasses(const CarriedOrder& order, int key, int lo, int hi,
                           SampleResponses y, int nClasses, double& best,
                           bool& found, ListedGap& gap) {
  const OrderEntry* e = listedNode(order, key, lo, hi);
  if (!e) return CarriedScan::NoCut;
  const int m = hi - lo + 1;
  // This scan has no refusal to handle, so NeedsSort is never returned, unlike in scanKeyGap.
  const int at = scanClassesAscending(
      nClasses, m,
      [e, y](int j) { return classOf(y.y[static_cast<Index>(e[j].id) * y.stride]); },
      [e](int j) { return e[j + 1].rank > e[j].rank; }, best);
  return listedScanDone(e, at, found, gap);
}

// Runs scanClasses on a single node with buffers of its own; result needs three cells. With m = 0
// the buffers still get one element, hi is -1 and the scan stops at its size test, leaving 0, 0
// and NaN.
void classScanOfNode(const double* x, const double* y, int m, int nClasses,
                     bool plainSort, double* result) {
  guardedCall([&] {
  std::vector<double> sortedValue(m > 0 ? m : 1);
  std::vector<int> sortOrder(m > 0 ? m : 1);
  std::vector<ValuedResponse> pairs(m > 0 ? m : 1), spare(m > 0 ? m : 1);
  std::vector<unsigned char> hints(TieHints);
  SortScratch scratch;
  scratch.pairs = pairs.data();
  scratch.spare = spare.data();
  scratch.tieHint = hints.data();
  double best = 0.0;
  double threshold = NAN;
  const bool cuts = scanClasses(plainSort, x, y, 0, m - 1, nClasses,
                                sortedValue.data(), sortOrder.data(),
                                SortInput::FromSlots, scratch, best, threshold);
  result[0] = cuts ? 1.0 : 0.0;
  result[1] = best;
  result[2] = threshold;
  });
}

}  // namespace talvo
