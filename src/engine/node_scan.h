// Pieces of the split searches that every method shares: the running mean of
// a run of responses, the sort of one node's values and the scan of its gaps.
#ifndef TALVO_NODE_SCAN_H
#define TALVO_NODE_SCAN_H

#include <cmath>

#include "engine/host.h"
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

// Copies the node's values (slots lo..hi) into sortedValue, numbers the slots 1-based in
// sortOrder and sorts both with R's sort. Returns false when the node offers
// no cut: a single case, or every value the same.
inline bool sortNodeValues(const double* slotValue, int lo, int hi,
                           double* sortedValue, int* sortOrder) {
  for (int l = lo; l <= hi; ++l) {
    sortedValue[l] = slotValue[l];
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

// The threshold between two distinct values: (a + b) * 0.5, except where
// a + b overflows although both values are finite. Halving each value first
// gives the same double whenever the sum is finite, and keeps the threshold
// strictly between the values near the ends of the double range, where an
// infinite threshold would put every case on one side of a split that was
// scored as dividing them.
inline double midpoint(double a, double b) {
  const double m = (a + b) * 0.5;
  return std::isinf(m) ? a * 0.5 + b * 0.5 : m;
}

// The gain of the cut that leaves nLeft cases with sum leftSum on the left.
inline double gapGain(double leftSum, double rightSum, int nLeft, int nRight,
                      double nodeTerm) {
  return (rightSum * rightSum / nRight + leftSum * leftSum / nLeft) - nodeTerm;
}

// The same gain with its two quotients computed side by side where the
// compiler offers vectors of two doubles: the same operations on each, so
// the same double, in one division's time. For the scans that score many
// cuts in a row (the kernel's and the lists'); the plain path keeps the
// scalar form, which compiles to fewer instructions in its loop.
inline double gapGainPaired(double leftSum, double rightSum, int nLeft,
                            int nRight, double nodeTerm) {
#if defined(__GNUC__) || defined(__clang__)
  typedef double Two __attribute__((vector_size(2 * sizeof(double))));
  const Two sums = {rightSum, leftSum};
  const Two counts = {static_cast<double>(nRight), static_cast<double>(nLeft)};
  const Two terms = sums * sums / counts;
  return (terms[0] + terms[1]) - nodeTerm;
#else
  return gapGain(leftSum, rightSum, nLeft, nRight, nodeTerm);
#endif
}

// Scans the gaps between distinct sorted values and keeps, in best and
// threshold, the strictly largest gain; the lowest gap wins ties.
void scanGaps(const double* sortedValue, const int* sortOrder,
              const double* slotY, int lo, int hi, double nodeSum,
              int nodeCount, double& best, double& threshold);

// The loops over a node's slots that every method's plain path runs, kept
// out of line so that they exist once. The case index holds 1-based sample
// positions at index[l * stride] for slot l; column[(p - 1) * width] is the
// value at sample position p.

// slotValue[l] = the value at slot l's case, for slots lo..hi.
void gatherColumn(const double* column, Index width, const int* index,
                  Index stride, int lo, int hi, double* slotValue);

// The same, also written as the input of R's sort: the values again in
// sortedValue and the 1-based slot numbers in sortOrder.
void gatherColumnForSort(const double* column, Index width, const int* index,
                         Index stride, int lo, int hi, double* slotValue,
                         double* sortedValue, int* sortOrder);

// The same for a sample read where it lies: sample position p reads the row
// of case rowCase[(p - 1) * caseStride], whose value is column[case * width];
// sortedValue and sortOrder, where given, are written as gatherColumnForSort
// writes them.
void gatherColumnInPlace(const double* column, Index width, const int* rowCase,
                         Index caseStride, const int* index, Index stride,
                         int lo, int hi, double* slotValue,
                         double* sortedValue = nullptr,
                         int* sortOrder = nullptr);

// Moves the cases of slots lo..hi whose value[l] is at or below cut to the
// front, each child keeping its cases' order (NaN goes right, or left where
// nanLeft, as the tree walk sends it), and returns the first slot of the
// right child. One pass: the left cases move forward in place (never past a
// slot still to be read), the others wait in buffer (slots lo.. of it) and
// follow.
int partitionSlots(int* index, Index stride, int lo, int hi,
                   const double* value, double cut, int* buffer,
                   bool nanLeft = false);

// The same for the cases whose 1-based sample position p has marked[p - 1]
// set (as the carried lists mark the cases of a split).
int partitionMarkedSlots(int* index, Index stride, int lo, int hi,
                         const unsigned char* marked, int* buffer);

}  // namespace talvo

#endif
