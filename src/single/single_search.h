// The pieces of the single-data-set split search, shared by the sequential
// search and the threaded engine.
#ifndef TALVO_SINGLE_SEARCH_H
#define TALVO_SINGLE_SEARCH_H

#include <utility>

#include "single_engine.h"
#include "talvo/entry_points.h"
#include "engine/uniform_source.h"

namespace talvo {
namespace single {

// The gathers of a candidate write its values in slot order (slotValue, kept
// for the partition); the categorical gather also writes them straight into
// the input of R's sort, which every categorical candidate uses. The
// responses do not depend on the candidate: they are gathered apart, once
// per node where the slots stay the same.

// Replaces each case's category by the mean response of its category in the
// node; categories without cases in the node get 0.0.
inline void gatherCategorical(const SampleData& d, int v, int k, int lo, int hi,
                              const CandidateSlots& w, double* catMean) {
  int count[MaxCategories] = {0};
  double sum[MaxCategories] = {0.0};
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const int c = static_cast<int>(d.xSample[v + d.nVars * (p - 1)]);
    sum[c - 1] += d.ySample[p - 1];
    ++count[c - 1];
  }
  for (int c = 0; c < k; ++c) catMean[c] = count[c] > 0 ? sum[c] / count[c] : 0.0;
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const int c = static_cast<int>(d.xSample[v + d.nVars * (p - 1)]);
    const double value = catMean[c - 1];
    w.slotValue[s] = value;
    w.sortedValue[s] = value;
    w.sortOrder[s] = s + 1;
  }
}

inline void gatherNumeric(const SampleData& d, int v, int lo, int hi,
                          const CandidateSlots& w) {
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    w.slotValue[s] = d.xSample[v + d.nVars * (p - 1)];
  }
}

// The same values, also written as the input of R's sort: slot order and the
// slot numbers.
inline void gatherNumericForSort(const SampleData& d, int v, int lo, int hi,
                                 const CandidateSlots& w) {
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const double value = d.xSample[v + d.nVars * (p - 1)];
    w.slotValue[s] = value;
    w.sortedValue[s] = value;
    w.sortOrder[s] = s + 1;
  }
}

inline void gatherResponses(const SampleData& d, int lo, int hi, double* slotY) {
  for (int s = lo; s <= hi; ++s) slotY[s] = d.ySample[d.caseIndex[s] - 1];
}

inline void gatherVariable(const SampleData& d, int v, int lo, int hi,
                           const CandidateSlots& w, double* catMean) {
  const int k = d.catCount[v];
  if (k >= 2)
    gatherCategorical(d, v, k, lo, hi, w, catMean);
  else
    gatherNumeric(d, v, lo, hi, w);
}

// Best cut of variable v in the node: best stays 0.0 when the variable is
// constant there or no cut gains. The node's responses must be in w.slotY.
struct VariableCut {
  double best = 0.0;
  double threshold = 0.0;
};

// A numeric variable goes to the split kernel; where its hint already sends
// the node to R's sort, the gather writes that sort's input on the way.
inline VariableCut evaluateVariable(const SampleData& d, int v, int lo, int hi,
                                    double nodeSum, int nodeCount,
                                    const CandidateSlots& w, double* catMean) {
  VariableCut cut;
  if (d.catCount[v] < 2) {
    if (takeSkip(w.sort, v, hi - lo + 1)) {
      gatherNumericForSort(d, v, lo, hi, w);
      sortAndScanPlain(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                       w.sortedValue, w.sortOrder, SortInput::Gathered,
                       cut.best, cut.threshold);
      return cut;
    }
    gatherNumeric(d, v, lo, hi, w);
    sortAndScan(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                w.sortedValue, w.sortOrder, SortInput::FromSlots, w.sort, v,
                cut.best, cut.threshold);
    return cut;
  }
  gatherCategorical(d, v, d.catCount[v], lo, hi, w, catMean);
  sortAndScanPlain(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                   w.sortedValue, w.sortOrder, SortInput::Gathered, cut.best,
                   cut.threshold);
  return cut;
}

// Moves the cases at or below the threshold to the front of the run, each
// child keeping the order its cases had, and returns the left run's last slot.
inline int partition(const SampleData& d, int lo, int hi, double threshold,
                     const double* bestValue, int* buffer) {
  int filled = lo;
  for (int s = lo; s <= hi; ++s)
    if (bestValue[s] <= threshold) buffer[filled++] = d.caseIndex[s];
  int end = filled - 1;
  for (int s = lo; s <= hi; ++s)
    if (bestValue[s] > threshold) buffer[filled++] = d.caseIndex[s];
  // Only when the midpoint of two adjacent doubles rounds up to the larger.
  if (end >= hi) end = hi - 1;
  for (int s = lo; s <= hi; ++s) d.caseIndex[s] = buffer[s];
  return end;
}

inline unsigned int packLeftCategories(double threshold, const double* catMean,
                                       int k) {
  int leftBits[MaxCategories];
  for (int c = 0; c < k; ++c) leftBits[c] = threshold > catMean[c] ? 1 : 0;
  return pack(k, leftBits);
}

inline void beginSearch(const SearchResult& out) {
  *out.splitVar = -1;
  *out.bestGain = 0.0;
}

// The rule that takes a node's candidates in draw order, for the sequential
// and the threaded search alike: a strictly greater gain than best makes
// variable v, with its cut, the best so far. Returns whether it did.
inline bool takeCandidate(const VariableCut& cut, int v,
                          const SearchResult& out, double& best) {
  if (!(cut.best > best)) return false;
  best = cut.best;
  *out.splitPoint = cut.threshold;
  *out.splitVar = v + 1;
  return true;
}

// The no-split report, or the winner's partition and, for a categorical
// winner, its category set.
inline void finishSearch(const SampleData& d, int lo, int hi, double bestScore,
                         const SearchResult& out, const double* bestValue,
                         int* buffer, const double* bestCatMean) {
  *out.bestGain = bestScore;
  if (*out.splitVar == -1) {
    *out.noSplit = 1;
    return;
  }
  *out.splitEnd = partition(d, lo, hi, *out.splitPoint, bestValue, buffer);
  const int k = d.catCount[*out.splitVar - 1];
  if (k >= 2)
    *out.splitPoint =
        static_cast<double>(packLeftCategories(*out.splitPoint, bestCatMean, k));
}

// The search of one node, candidate after candidate, with the uniforms taken
// from uniforms in stream order.
template <class Uniforms>
void searchNode(const SampleData& d, int lo, int hi, double nodeSum,
                int nodeCount, const SearchResult& out, CandidateList& list,
                const double* varWeight, const CandidateSlots& w,
                double* bestValue, Uniforms& uniforms) {
  CandidateSlots slots = w;
  double* best = bestValue;
  beginSearch(out);
  resetCandidates(list, varWeight, list.nVars);
  double bestScore = 0.0;
  double catMean[MaxCategories];
  double bestCatMean[MaxCategories];
  gatherResponses(d, lo, hi, slots.slotY);

  for (int j = 0; j < d.nTry; ++j) {
    const int v = drawCandidate(list, false, uniforms());
    const VariableCut cut =
        evaluateVariable(d, v, lo, hi, nodeSum, nodeCount, slots, catMean);
    if (takeCandidate(cut, v, out, bestScore)) {
      // The candidate's values become the best ones; the old best buffer
      // takes the next candidate's values. Either buffer is only read over
      // the node's slots, so which one ends up holding the winner is of no
      // consequence.
      std::swap(slots.slotValue, best);
      const int k = d.catCount[v];
      if (k >= 2)
        for (int c = 0; c < k; ++c) bestCatMean[c] = catMean[c];
    }
  }
  finishSearch(d, lo, hi, bestScore, out, best, slots.sortOrder, bestCatMean);
}

}  // namespace single
}  // namespace talvo

#endif
