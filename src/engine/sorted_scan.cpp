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
  if (takeSkip(scratch, hintKey, m))
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  unsigned char& hint = hintOf(scratch, hintKey);
  const bool probe = m > 2 * ProbeSize && (hint & (Seen | TieProne)) != Seen;
  hint |= Seen;
  if (probe && probeMixedTies(slotValue, slotY, lo)) {
    hint = TieProne | Seen | RetryAfter;
    count(sortedScanStats.fallback);
    return sortAndScanPlain(slotValue, slotY, lo, hi, nodeSum, nodeCount,
                            sortedValue, sortOrder, in, best, threshold);
  }
  const ValueRange range = rangeOf(slotValue, lo, hi);
  if (!range.hasNaN) {
    if (!(range.least < range.greatest)) return false;
    ValuedResponse* pairs = scratch.pairs + lo;
    sortSlots(slotValue + lo, slotY + lo, m, range.least, range.greatest, pairs,
              scratch.spare + lo);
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
}  // namespace talvo

// Test and benchmark control of the numeric split search. mode (0: carried
// lists, kernel and R's sort; 1: R's sort of every candidate; 2: the kernel
// and R's sort, no carried lists) and counting are set where they hold one of
// their values and left alone otherwise; counts receives the scans done
// without R's sort, those scanned again after it and, of the first, those
// read from carried lists; reset = 1 sets all three to zero afterwards.
extern "C" void Engine_sortedScanControl(int* mode, int* counting,
                                        double* counts, int* reset) {
  using talvo::ScanMode;
  using talvo::sortedScanStats;
  if (*mode >= 0 && *mode <= 2)
    sortedScanStats.mode.store(static_cast<ScanMode>(*mode));
  if (*counting == 0 || *counting == 1)
    sortedScanStats.counting.store(*counting == 1);
  counts[0] = static_cast<double>(sortedScanStats.fast.load());
  counts[1] = static_cast<double>(sortedScanStats.fallback.load());
  counts[2] = static_cast<double>(sortedScanStats.carried.load());
  if (*reset == 1) {
    sortedScanStats.fast.store(0);
    sortedScanStats.fallback.store(0);
    sortedScanStats.carried.store(0);
  }
}
