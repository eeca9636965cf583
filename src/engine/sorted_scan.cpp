#include "engine/sorted_scan.h"

namespace talvo {

SortedScanStats sortedScanStats;

}  // namespace talvo

// Test and benchmark control of the split kernel. plainSortOnly and counting
// are set where they are 0 or 1 and left alone otherwise; counts receives the
// scans taken from the kernel's own order and those scanned again after R's
// sort, and reset = 1 sets both to zero afterwards.
extern "C" void Engine_sortedScanControl(int* plainSortOnly, int* counting,
                                        double* counts, int* reset) {
  using talvo::sortedScanStats;
  if (*plainSortOnly == 0 || *plainSortOnly == 1)
    sortedScanStats.plainSortOnly.store(*plainSortOnly == 1);
  if (*counting == 0 || *counting == 1)
    sortedScanStats.counting.store(*counting == 1);
  counts[0] = static_cast<double>(sortedScanStats.fast.load());
  counts[1] = static_cast<double>(sortedScanStats.fallback.load());
  if (*reset == 1) {
    sortedScanStats.fast.store(0);
    sortedScanStats.fallback.store(0);
  }
}
