/*
 * Chooses, for a node and candidate, whether the pair sort or R's sort feeds the gap scan. The
 * cheap exits come first: too few cases, plain mode, a skip left on the key's hint, a probe of the
 * first slots. A NaN, or ties whose order could matter, end in the plain path. The hint byte
 * carries what one scan learned to the key's later ones.
 */
#include "engine/sorted_scan.h"

namespace talvo {

SortedScanStats sortedScanStats;

bool sortAndScanPlain(const double* slotValue, const double* slotY, int lo,
                      int hi, double nodeSum, int nodeCount,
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


bool sortAndScan(const double* slotValue, const double* slotY, int lo, int hi,
                 double nodeSum, int nodeCount, double* sortedValue,
                 int* sortOrder, SortInput in, const SortScratch& scratch,
                 int hintKey, double& best, double& threshold) {
  using namespace sorted_scan;
  const int m = hi - lo + 1;
  if (m < 2) return false;
  if (plainSortOnly())
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  // takeSkip has already counted this scan as a fallback, so it isn't counted again here.
  if (takeSkip(scratch, hintKey, m))
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  unsigned char& hint = hintOf(scratch, hintKey);
  // The mask drops the skip count: a hint of 0 (first scan) or with TieProne set allows a probe,
  // Seen alone does not. The size bound also keeps the probe's 24 reads inside the node.
  const bool probe = m > 2 * ProbeSize && (hint & (Seen | TieProne)) != Seen;
  hint |= Seen;
  if (probe && probeMixedTies(slotValue, slotY, lo)) {
    // The low six bits now hold 32; each takeSkip lowers them by one and stops at zero, so it
    // never borrows from the two flags.
    hint = TieProne | Seen | RetryAfter;
    count(sortedScanStats.fallback);
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  }
  const ValueRange range = rangeOf(slotValue, lo, hi);
  if (!range.hasNaN) {
    // All values are equal, so no cut exists and neither sort is needed.
    if (!(range.least < range.greatest)) return false;
    ValuedResponse* pairs = scratch.pairs + lo;
    sortSlots(slotValue + lo, slotY + lo, m, range.least, range.greatest, pairs,
              scratch.spare + lo);
    // A false return has left best and threshold alone, so the plain path below starts from the
    // same gain to beat.
    if (scanPairs(pairs, m, nodeSum, nodeCount, best, threshold)) {
      count(sortedScanStats.fast);
      return true;
    }
  }
  hint = TieProne | Seen | RetryAfter;
  count(sortedScanStats.fallback);
  return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                          sortedValue, sortOrder, in, best, threshold);
}
void sortedScanControl(int mode, int counting, bool reset, double* counts) {
  // A mode outside 0 to 2, such as -1, lets a caller read the counts without switching paths.
  if (mode >= 0 && mode <= 2) sortedScanStats.mode.store(static_cast<ScanMode>(mode));
  if (counting == 0 || counting == 1) sortedScanStats.counting.store(counting == 1);
  counts[0] = static_cast<double>(sortedScanStats.fast.load());
  counts[1] = static_cast<double>(sortedScanStats.fallback.load());
  counts[2] = static_cast<double>(sortedScanStats.carried.load());
  if (reset) {
    sortedScanStats.fast.store(0);
    sortedScanStats.fallback.store(0);
    sortedScanStats.carried.store(0);
  }
}

}  // namespace talvo
