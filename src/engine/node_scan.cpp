#include "engine/node_scan.h"

namespace talvo {

// The loops below are unrolled four times: the same operations in the same
// order, with fewer loop instructions.

void scanGaps(const double* sortedValue, const int* sortOrder,
              const double* slotY, int lo, int hi, double nodeSum,
              int nodeCount, double& best, double& threshold) {
  const double nodeTerm = nodeSum * nodeSum / nodeCount;
  double leftSum = 0.0;
  double rightSum = nodeSum;
  const int gaps = hi - lo;
#pragma GCC unroll 4
  for (int j = 0; j < gaps; ++j) {
    const double y = slotY[sortOrder[lo + j] - 1];
    leftSum = leftSum + y;
    rightSum = rightSum - y;
    const double here = sortedValue[lo + j];
    const double next = sortedValue[lo + j + 1];
    if (next > here) {
      const int nLeft = j + 1;
      const double gain =
          gapGain(leftSum, rightSum, nLeft, nodeCount - nLeft, nodeTerm);
      if (gain > best) {
        best = gain;
        threshold = midpoint(here, next);
      }
    }
  }
}

namespace {

// The case index of one data set (Stride 1) or of several side by side, each
// loop compiled for both.
template <int Stride>
struct SlotIndex {
  int* index;
  Index stride;
  int& operator[](int l) const {
    return index[static_cast<Index>(l) * (Stride == 1 ? 1 : stride)];
  }
};

// Sample position p's row: the p-th of the copied rows, or, where the rows
// are read where they lie, that of case rowCase[(p - 1) * stride].
struct CopiedRow {
  Index operator()(int p) const { return static_cast<Index>(p - 1); }
};
template <int Stride>
struct CaseRow {
  const int* rowCase;
  Index stride;
  Index operator()(int p) const {
    return rowCase[static_cast<Index>(p - 1) * (Stride == 1 ? 1 : stride)];
  }
};

// The one gather loop: slot l's value, and with ForSort the input of R's
// sort beside it.
template <bool ForSort, class Row, class At>
void gatherWith(const double* column, Index width, Row rowOf, At at, int lo,
                int hi, double* slotValue, double* sortedValue, int* sortOrder) {
#pragma GCC unroll 4
  for (int l = lo; l <= hi; ++l) {
    const double value = column[rowOf(at[l]) * width];
    slotValue[l] = value;
    if (ForSort) {
      sortedValue[l] = value;
      sortOrder[l] = l + 1;
    }
  }
}

// The same, sortedValue null where R's sort's input is not wanted (rows read
// where they lie).
template <class Row, class At>
void gatherFor(const double* column, Index width, Row rowOf, At at, int lo,
               int hi, double* slotValue, double* sortedValue, int* sortOrder) {
  if (sortedValue)
    gatherWith<true>(column, width, rowOf, at, lo, hi, slotValue, sortedValue,
                     sortOrder);
  else
    gatherWith<false>(column, width, rowOf, at, lo, hi, slotValue, nullptr,
                      nullptr);
}

// Copied rows, for the case index of one data set (Stride 1) or of several.
template <bool ForSort>
void gatherCopied(const double* column, Index width, const int* index,
                  Index stride, int lo, int hi, double* slotValue,
                  double* sortedValue, int* sortOrder) {
  int* at = const_cast<int*>(index);
  if (stride == 1)
    gatherWith<ForSort>(column, width, CopiedRow{}, SlotIndex<1>{at, 1}, lo, hi,
                        slotValue, sortedValue, sortOrder);
  else
    gatherWith<ForSort>(column, width, CopiedRow{}, SlotIndex<0>{at, stride}, lo,
                        hi, slotValue, sortedValue, sortOrder);
}

// goes(l, c): 1 where slot l, holding case index entry c, goes left.
template <class At, class Goes>
int partitionWith(At at, int lo, int hi, Goes goesLeft, int* buffer) {
  int* right = buffer + lo;
  int filled = lo;
  int nRight = 0;
#pragma GCC unroll 4
  for (int l = lo; l <= hi; ++l) {
    const int c = at[l];
    const int goes = goesLeft(l, c);
    at[filled] = c;
    right[nRight] = c;
    filled += goes;
    nRight += 1 - goes;
  }
  for (int r = 0; r < nRight; ++r) at[filled + r] = right[r];
  return filled;
}

}  // namespace

void gatherColumn(const double* column, Index width, const int* index,
                  Index stride, int lo, int hi, double* slotValue) {
  gatherCopied<false>(column, width, index, stride, lo, hi, slotValue, nullptr,
                      nullptr);
}

void gatherColumnForSort(const double* column, Index width, const int* index,
                         Index stride, int lo, int hi, double* slotValue,
                         double* sortedValue, int* sortOrder) {
  gatherCopied<true>(column, width, index, stride, lo, hi, slotValue,
                     sortedValue, sortOrder);
}

void gatherColumnInPlace(const double* column, Index width, const int* rowCase,
                         Index caseStride, const int* index, Index stride,
                         int lo, int hi, double* slotValue, double* sortedValue,
                         int* sortOrder) {
  int* at = const_cast<int*>(index);
  // one data set (both strides 1) or several side by side (both nSets)
  if (stride == 1 && caseStride == 1)
    gatherFor(column, width, CaseRow<1>{rowCase, 1}, SlotIndex<1>{at, 1}, lo, hi,
              slotValue, sortedValue, sortOrder);
  else
    gatherFor(column, width, CaseRow<0>{rowCase, caseStride},
              SlotIndex<0>{at, stride}, lo, hi, slotValue, sortedValue,
              sortOrder);
}

int partitionSlots(int* index, Index stride, int lo, int hi,
                   const double* value, double cut, int* buffer, bool nanLeft) {
  const auto atOrBelow = [value, cut](int l, int) { return value[l] <= cut; };
  const auto atOrBelowOrNaN = [value, cut](int l, int) {
    const double x = value[l];
    return (x <= cut) | (x != x);
  };
  if (nanLeft)
    return stride == 1
               ? partitionWith(SlotIndex<1>{index, 1}, lo, hi, atOrBelowOrNaN, buffer)
               : partitionWith(SlotIndex<0>{index, stride}, lo, hi, atOrBelowOrNaN,
                               buffer);
  return stride == 1
             ? partitionWith(SlotIndex<1>{index, 1}, lo, hi, atOrBelow, buffer)
             : partitionWith(SlotIndex<0>{index, stride}, lo, hi, atOrBelow, buffer);
}

int partitionMarkedSlots(int* index, Index stride, int lo, int hi,
                         const unsigned char* marked, int* buffer) {
  const auto isMarked = [marked](int, int c) { return marked[c - 1]; };
  return stride == 1
             ? partitionWith(SlotIndex<1>{index, 1}, lo, hi, isMarked, buffer)
             : partitionWith(SlotIndex<0>{index, stride}, lo, hi, isMarked, buffer);
}

}  // namespace talvo
