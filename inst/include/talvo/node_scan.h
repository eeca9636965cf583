// Pieces of the split searches that every method shares: the running mean of
// a run of responses, the sort of one node's values and the scan of its gaps.
#ifndef TALVO_NODE_SCAN_H
#define TALVO_NODE_SCAN_H

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
//
// The two divisions per gap bound the scan, so on SSE2 two neighbouring gaps
// are divided in one instruction each. Every lane computes exactly the scalar
// expression (same operands, same operations, same order; SSE2 arithmetic is
// IEEE double like the scalar unit), the running sums are still carried one
// response at a time, and the gains are compared in gap order, so the result
// is the same bit for bit.
inline void scanGaps(const double* sortedValue, const int* sortOrder,
                     const double* slotY, Index stride, int lo, int hi,
                     double nodeSum, int nodeCount, double& best,
                     double& threshold) {
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  double leftSum = 0.0;
  double rightSum = nodeSum;
  const int gaps = hi - lo;
  int j = 0;
#ifdef __SSE2__
  const __m128d term = _mm_set1_pd(nodeTerm);
  for (; j + 1 < gaps; j += 2) {
    const double y0 = slotY[(sortOrder[lo + j] - 1) * stride];
    const double left0 = leftSum + y0;
    const double right0 = rightSum - y0;
    const double y1 = slotY[(sortOrder[lo + j + 1] - 1) * stride];
    leftSum = left0 + y1;
    rightSum = right0 - y1;
    const double v0 = sortedValue[lo + j];
    const double v1 = sortedValue[lo + j + 1];
    const double v2 = sortedValue[lo + j + 2];
    const bool cut0 = v1 > v0;
    const bool cut1 = v2 > v1;
    if (!(cut0 || cut1)) continue;
    const __m128d l = _mm_set_pd(leftSum, left0);
    const __m128d r = _mm_set_pd(rightSum, right0);
    const __m128d nLeft = _mm_set_pd(static_cast<double>(j + 2),
                                     static_cast<double>(j + 1));
    const __m128d nRight = _mm_set_pd(static_cast<double>(nodeCount - (j + 2)),
                                      static_cast<double>(nodeCount - (j + 1)));
    const __m128d gain = _mm_sub_pd(
        _mm_add_pd(_mm_div_pd(_mm_mul_pd(r, r), nRight),
                   _mm_div_pd(_mm_mul_pd(l, l), nLeft)),
        term);
    double g[2];
    _mm_storeu_pd(g, gain);
    if (cut0 && g[0] > best) {
      best = g[0];
      threshold = (v0 + v1) * 0.5;
    }
    if (cut1 && g[1] > best) {
      best = g[1];
      threshold = (v1 + v2) * 0.5;
    }
  }
#endif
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
      if (gain > best) {
        best = gain;
        threshold = (here + next) * 0.5;
      }
    }
  }
}

}  // namespace talvo

#endif
