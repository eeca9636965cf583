/*
 * Scores one key's cuts at a node by walking its already sorted list, with ranks standing in for
 * values, and reports the winning gap as two sample positions.
 */
#include "engine/carried_order.h"

namespace talvo {

CarriedScan scanKeyGap(const CarriedOrder& order, int key, int lo, int hi,
                       SampleResponses y, double nodeSum, int nodeCount,
                       double& best, bool& found, ListedGap& gap) {
  const int m = hi - lo + 1;
  if (order.of(key) == KeyOrder::Constant || m < 2) return CarriedScan::NoCut;
  const OrderEntry* e = order.list(key) + lo;
  // Ranks ascend along the list, so equal end ranks mean a single value and no gap.
  if (e[0].rank == e[m - 1].rank) return CarriedScan::NoCut;
  int at = -1;
  using sorted_scan::ScanWalk;
  const bool scanned = sorted_scan::scanAscending<ScanWalk::InRuns>(
      m, [e, y](int j) { return y.y[static_cast<Index>(e[j].id) * y.stride]; },
      [e](int j) { return e[j + 1].rank > e[j].rank; }, nodeSum, nodeCount,
      best, at);
  if (!scanned) {
    sorted_scan::count(sortedScanStats.fallback);
    return CarriedScan::NeedsSort;
  }
  sorted_scan::count(sortedScanStats.fast);
  sorted_scan::count(sortedScanStats.carried);
  // found is set here but not cleared, so the caller starts it false, as scanKey does.
  if (at >= 0) {
    found = true;
    gap = ListedGap{e[at].id, e[at + 1].id};
  }
  return CarriedScan::Scanned;
}

}  // namespace talvo
