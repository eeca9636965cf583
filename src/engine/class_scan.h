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

#include <cfloat>
#include <cstdint>

#include "engine/carried_order.h"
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
// value upwards: every case starts on the right. The node's counts are kept
// as they were (total_) and only the left ones change, so that a case's
// move touches one count.
class ClassTally {
 public:
  // The node's m cases, classAt(i) the class of its i-th (any order).
  template <class ClassAt>
  ClassTally(int nClasses, int m, ClassAt classAt) {
    // Four interleaved counts, so that runs of one class do not wait on
    // their own increments; added up in the end.
    int part[4][MaxClasses];
    for (int q = 0; q < 4; ++q)
      for (int k = 0; k < nClasses; ++k) part[q][k] = 0;
    int i = 0;
    for (; i + 4 <= m; i += 4) {
      ++part[0][classAt(i)];
      ++part[1][classAt(i + 1)];
      ++part[2][classAt(i + 2)];
      ++part[3][classAt(i + 3)];
    }
    for (; i < m; ++i) ++part[0][classAt(i)];
    for (int k = 0; k < nClasses; ++k) {
      left_[k] = 0;
      total_[k] = part[0][k] + part[1][k] + part[2][k] + part[3][k];
      rightSquares_ += static_cast<std::int64_t>(total_[k]) * total_[k];
    }
    nodeTerm_ = static_cast<double>(rightSquares_) / m;
  }
  // A case of class c crosses from the right to the left.
  void move(int c) {
    const std::int64_t left = left_[c];
    const std::int64_t right = total_[c] - left;
    leftSquares_ += 2 * left + 1;
    rightSquares_ -= 2 * right - 1;
    left_[c] = static_cast<int>(left) + 1;
  }
  double gain(int nLeft, int nRight) const {
    return giniGain(leftSquares_, rightSquares_, nLeft, nRight, nodeTerm_);
  }
  // The least sum of the two quotients of gain() that may still beat best,
  // scaled down by a margin (see cannotBeat); -1 where best is negative or
  // not finite, which leaves every cut to gain().
  double barOf(double best) const {
    if (!(best >= 0.0 && best <= DBL_MAX)) return -1.0;
    return (best + nodeTerm_) * (1.0 - 1e-12);
  }
  // Whether the cut after nLeft cases certainly gains no more than the
  // best whose barOf() is bar, found with products alone: the two
  // quotients' sum R/nR + L/nL is (R nL + L nR) / (nL nR), and the margins
  // of 1e-12 on either side exceed the rounding of both ways of forming
  // it by far. So where this holds, gain() would round to at most best, and
  // its two divisions can be spared.
  bool cannotBeat(int nLeft, int nRight, double bar) const {
    const double cross = static_cast<double>(rightSquares_) * nLeft +
                         static_cast<double>(leftSquares_) * nRight;
    const double sides = static_cast<double>(nLeft) * nRight;
    return cross * (1.0 + 1e-12) < bar * sides;
  }

 private:
  int left_[MaxClasses];
  int total_[MaxClasses];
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
// gains more than best (which then stays as it was). Cuts that cannot beat
// the best so far are passed over before their gain is formed (the same
// cut and the same best as forming every gain).
template <class ClassAt, class Greater>
inline int scanClassesAscending(int nClasses, int m, ClassAt classAt,
                                Greater greater, double& best) {
  ClassTally tally(nClasses, m, classAt);
  int bestAt = -1;
  double got = best;
  double bar = tally.barOf(got);
  for (int j = 0; j + 1 < m; ++j) {
    tally.move(classAt(j));
    if (!greater(j)) continue;
    const int nLeft = j + 1;
    const int nRight = m - nLeft;
    if (tally.cannotBeat(nLeft, nRight, bar)) continue;
    const double gain = tally.gain(nLeft, nRight);
    if (gain > got) {
      got = gain;
      bestAt = j;
      bar = tally.barOf(got);
    }
  }
  best = got;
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

// The class scan of key's carried list over the node's slots lo..hi, the
// classes of sample positions in y: best as sortAndScanClasses would leave
// it and, where a greater decrease is found, found set and the cut's gap in
// gap. The counts on either side of a cut between distinct values do not
// depend on the order of equal values, so the list serves every node.
CarriedScan scanKeyClasses(const CarriedOrder& order, int key, int lo, int hi,
                           SampleResponses y, int nClasses, double& best,
                           bool& found, ListedGap& gap);

// Test hook: the class scan of one node of n cases (values x, 0-based
// classes y, checked by the caller) with nClasses classes, on R's sort
// (plainSort) or the kernel's where it can: result[0] whether the node offers
// a cut, result[1] the best decrease (from 0), result[2] the threshold (NaN
// where no cut gains).
void classScanOfNode(const double* x, const double* y, int n, int nClasses,
                     bool plainSort, double* result);

}  // namespace talvo

#endif
