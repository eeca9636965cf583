/*
 * Finds a node's best cut on one key by walking its carried list, comparing ranks in place of
 * values and reading each response through the entry's sample position.
 */
#include "engine/carried_order.h"

namespace talvo {

CarriedScan scanKeyGap(const CarriedOrder& order, int key, int lo, int hi,
                       SampleResponses y, double nodeSum, int nodeCount,
                       double& best, bool& found, ListedGap& gap) {
  const OrderEntry* e = listedNode(order, key, lo, hi);
  if (!e) return CarriedScan::NoCut;
  const int m = hi - lo + 1;
  int at = -1;
  using sorted_scan::ScanWalk;
  const bool scanned = sorted_scan::scanAscending<ScanWalk::InRuns>(
      m, [e, y](int j) { return y.y[static_cast<Index>(e[j].id) * y.stride]; },
      [e](int j) { return e[j + 1].rank > e[j].rank; }, nodeSum, nodeCount,
      best, at);
  // found and gap are still untouched here, so scanKey leaves its threshold alone.
  if (!scanned) {
    sorted_scan::count(sortedScanStats.fallback);
    return CarriedScan::NeedsSort;
  }
  return listedScanDone(e, at, found, gap);
}

}  // namespace talvo
