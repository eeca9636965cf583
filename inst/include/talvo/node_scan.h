// Pieces of the split searches that every method shares: the running mean of
// a run of responses, the sort of one node's values and the scan of its gaps.
#ifndef TALVO_NODE_SCAN_H
#define TALVO_NODE_SCAN_H

#include "talvo/host.h"
#include "talvo/types.h"

namespace talvo {

// Mean of a run computed as m = (j*m + y_j) / (j + 1). Multiplication is
// commutative in IEEE arithmetic, so this is also m*(i-1) + y over i.
template <class ResponseAt>
inline double runningMean(Index count, ResponseAt responseAt) {
  double m = 0.0;
  for (Index j = 0; j < count; ++j) {
    m = (static_cast<double>(j) * m + responseAt(j)) / static_cast<double>(j + 1);
  }
  return m;
}

// Copies the node's values (slots lo..hi, value of slot l at
// slotValue[l * stride]) into sortedValue[l], numbers the slots 1-based in
// sortOrder and sorts both with R's sort. Returns false when the node offers
// no cut: a single case, or every value the same.
inline bool sortNodeValues(const double* slotValue, Index stride, int lo, int hi,
                           double* sortedValue, int* sortOrder) {
  for (int l = lo; l <= hi; ++l) {
    sortedValue[l] = slotValue[l * stride];
    sortOrder[l] = l + 1;
  }
  host::sortWithIndex(sortedValue, sortOrder, lo + 1, hi + 1);
  return sortedValue[lo] < sortedValue[hi];
}

// The same sort for values and slot numbers already written into sortedValue
// and sortOrder (slots lo..hi) by the caller's gathering loop.
inline bool sortGathered(double* sortedValue, int* sortOrder, int lo, int hi) {
  host::sortWithIndex(sortedValue, sortOrder, lo + 1, hi + 1);
  return sortedValue[lo] < sortedValue[hi];
}

// Scans the gaps between distinct sorted values and keeps, in best and
// threshold, the strictly largest gain; the lowest gap wins ties. The joint
// searches write the gain right term first, the single-data-set search left
// term first; IEEE addition is commutative, so both orders give the same bits.

inline void scanGaps(const double* sortedValue, const int* sortOrder,
                     const double* slotY, Index stride, int lo, int hi,
                     double nodeSum, int nodeCount, double& best,
                     double& threshold) {
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  double leftSum = 0.0;
  double rightSum = nodeSum;
  // Local copies: best and threshold may alias the arrays for all the
  // compiler knows, which would keep them in memory through the loop.
  double bestGain = best;
  double bestCut = threshold;
  const int gaps = hi - lo;
  int j = 0;
  for (; j < gaps; ++j) {
    const double y = slotY[(sortOrder[lo + j] - 1) * stride];
    leftSum = leftSum + y;
    rightSum = rightSum - y;
    const double here = sortedValue[lo + j];
    const double next = sortedValue[lo + j + 1];
    if (next > here) {
      const int nLeft = j + 1;
      const int nRight = nodeCount - nLeft;
      const double gain =
          (rightSum * rightSum / nRight + leftSum * leftSum / nLeft) - nodeTerm;
      if (gain > bestGain) {
        bestGain = gain;
        bestCut = (here + next) * 0.5;
      }
    }
  }
  best = bestGain;
  threshold = bestCut;
}

}  // namespace talvo

#endif
