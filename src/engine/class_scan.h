// The split statistic of class outcomes: the Gini decrease of a cut, kept
// with K running class counts where the regression scan keeps one running
// sum. A node's responses are its cases' 0-based class codes, stored as
// doubles like any response.
//
// For a node of N cases with class counts n_k, cut into nL and nR cases with
// counts l_k and r_k, the decrease of N times the Gini impurity is
//   (sum_k r_k^2) / nR + (sum_k l_k^2) / nL - (sum_k n_k^2) / N,
// which is also the regression gain of the class indicators summed over the
// classes. The sums of squared counts are whole numbers, carried exactly in
// 64-bit integers as cases cross the cut and turned into doubles only for the
// three quotients, so the decrease of a cut does not depend on the order in
// which tied values left the sort: the scan may use any exact sort.
#ifndef TALVO_ENGINE_CLASS_SCAN_H
#define TALVO_ENGINE_CLASS_SCAN_H

#include <cstdint>

#include "engine/node_scan.h"
#include "engine/sorted_scan.h"
#include "talvo/types.h"

namespace talvo {

// The most classes a response may have: the running counts live on the
// scan's stack.
const int MaxClasses = 1024;

// The decrease of a cut whose sides hold leftSquares and rightSquares (sums
// of squared class counts) over nLeft and nRight cases, in this order of
// operations.
inline double giniGain(std::int64_t leftSquares, std::int64_t rightSquares,
                       int nLeft, int nRight, double nodeTerm) {
  return (static_cast<double>(rightSquares) / nRight +
          static_cast<double>(leftSquares) / nLeft) -
         nodeTerm;
}

// The class counts on the two sides of a cut that moves from the lowest
// value upwards: every case starts on the right.
class ClassTally {
 public:
  // The node's m cases, classAt(i) the class of its i-th (any order).
  template <class ClassAt>
  ClassTally(int nClasses, int m, ClassAt classAt) {
    for (int k = 0; k < nClasses; ++k) left_[k] = right_[k] = 0;
    for (int i = 0; i < m; ++i) ++right_[classAt(i)];
    for (int k = 0; k < nClasses; ++k)
      rightSquares_ += static_cast<std::int64_t>(right_[k]) * right_[k];
    nodeTerm_ = static_cast<double>(rightSquares_) / m;
  }
  // A case of class c crosses from the right to the left.
  void move(int c) {
    leftSquares_ += 2 * static_cast<std::int64_t>(left_[c]) + 1;
    ++left_[c];
    rightSquares_ -= 2 * static_cast<std::int64_t>(right_[c]) - 1;
    --right_[c];
  }
  double gain(int nLeft, int nRight) const {
    return giniGain(leftSquares_, rightSquares_, nLeft, nRight, nodeTerm_);
  }

 private:
  int left_[MaxClasses];
  int right_[MaxClasses];
  std::int64_t leftSquares_ = 0;
  std::int64_t rightSquares_ = 0;
  double nodeTerm_ = 0.0;
};

inline int classOf(double code) { return static_cast<int>(code); }

// The gap scan over a node's m cases in ascending order of their values:
// classAt(j) is the class of the j-th case, greater(j) whether the value of
// case j + 1 is greater than that of case j. Only cuts between distinct
// values count; a cut must gain strictly more than best, and the lowest gap
// wins ties. Returns the last case left of the best cut, or -1 where no cut
// gains more than best (which then stays as it was).
template <class ClassAt, class Greater>
inline int scanClassesAscending(int nClasses, int m, ClassAt classAt,
                                Greater greater, double& best) {
  ClassTally tally(nClasses, m, classAt);
  int bestAt = -1;
  for (int j = 0; j + 1 < m; ++j) {
    tally.move(classAt(j));
    if (!greater(j)) continue;
    const double gain = tally.gain(j + 1, m - j - 1);
    if (gain > best) {
      best = gain;
      bestAt = j;
    }
  }
  return bestAt;
}

// The best cut of the node's slots lo..hi, values slotValue[l] and classes
// slotY[l], with nClasses classes: best must hold the decrease to beat, and
// threshold (the midpoint of the cut's two values) is written only where a
// greater one is found. Returns false when the node offers no cut (one case,
// or one value). The node's values are sorted by the kernel's pair sort, or
// by R's sort where a value is NaN (R's sort then decides where it goes, as
// on the regression path) or where the tests ask for R's sort: the same
// result either way. sortedValue and sortOrder are read as in says and left
// in an unspecified state. (Out of line: one copy serves every method.)
bool sortAndScanClasses(const double* slotValue, const double* slotY, int lo,
                        int hi, int nClasses, double* sortedValue,
                        int* sortOrder, SortInput in, const SortScratch& scratch,
                        double& best, double& threshold);

// Test hook: the class scan of one node of n cases (values x, 0-based
// classes y, checked by the caller) with nClasses classes, on R's sort
// (plainSort) or the kernel's where it can: result[0] whether the node offers
// a cut, result[1] the best decrease (from 0), result[2] the threshold (NaN
// where no cut gains).
void classScanOfNode(const double* x, const double* y, int n, int nClasses,
                     bool plainSort, double* result);

}  // namespace talvo

#endif
