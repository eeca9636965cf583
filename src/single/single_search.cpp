#include <utility>

#include "single_engine.h"
#include "talvo/entry_points.h"

namespace talvo {
namespace single {

namespace {

// Replaces each case's category by the mean response of its category in the
// node; categories without cases in the node get 0.0.
void gatherCategorical(const SampleData& d, int v, int k, int lo, int hi,
                       SearchScratch& w, double* catMean) {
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

// The values are written straight into the sort's input as well, which
// saves a pass over the node; the responses do not depend on the candidate
// and are gathered once per node.
void gatherNumeric(const SampleData& d, int v, int lo, int hi, SearchScratch& w) {
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const double value = d.xSample[v + d.nVars * (p - 1)];
    w.slotValue[s] = value;
    w.sortedValue[s] = value;
    w.sortOrder[s] = s + 1;
  }
}

// Moves the cases at or below the threshold to the front of the run, each
// child keeping the order its cases had, and returns the left run's last slot.
int partition(const SampleData& d, int lo, int hi, double threshold,
              SearchScratch& w) {
  // Branch-free: every case is written at the next free place of its side
  // and the place advances only when the case belongs there. Which side a
  // case takes is a coin toss for the branch predictor. A write that does not
  // advance is overwritten by a later case of the side, or lands one past the
  // run, in the buffer's spare slot or a slot that nothing reads afterwards.
  int* buffer = w.sortOrder;
  const double* value = w.bestValue;
  int filled = lo;
  for (int s = lo; s <= hi; ++s) {
    buffer[filled] = d.caseIndex[s];
    filled += value[s] <= threshold;
  }
  int end = filled - 1;
  for (int s = lo; s <= hi; ++s) {
    buffer[filled] = d.caseIndex[s];
    filled += value[s] > threshold;
  }
  // Only when the midpoint of two adjacent doubles rounds up to the larger.
  if (end >= hi) end = hi - 1;
  for (int s = lo; s <= hi; ++s) d.caseIndex[s] = buffer[s];
  return end;
}

unsigned int packLeftCategories(double threshold, const double* catMean, int k) {
  int leftBits[MaxCategories];
  for (int c = 0; c < k; ++c) leftBits[c] = threshold > catMean[c] ? 1 : 0;
  return pack(k, leftBits);
}

}  // namespace

void findBestSplit(const SampleData& d, int lo, int hi, double nodeSum,
                   int nodeCount, const SearchResult& out, SearchScratch& w) {
  *out.splitVar = -1;
  *out.bestGain = 0.0;
  resetCandidates(w.list, w.varWeight, w.list.nVars);
  double bestScore = 0.0;
  double catMean[MaxCategories];
  double bestCatMean[MaxCategories];
  for (int s = lo; s <= hi; ++s) w.slotY[s] = d.ySample[d.caseIndex[s] - 1];

  for (int j = 0; j < d.nTry; ++j) {
    const int v = drawCandidate(w.list, false);
    const int k = d.catCount[v];
    if (k >= 2)
      gatherCategorical(d, v, k, lo, hi, w, catMean);
    else
      gatherNumeric(d, v, lo, hi, w);
    if (!sortGathered(w.sortedValue, w.sortOrder, lo, hi)) continue;
    double best = 0.0;
    double threshold = 0.0;
    scanGaps(w.sortedValue, w.sortOrder, w.slotY, 1, lo, hi, nodeSum, nodeCount,
             best, threshold);
    if (best > bestScore) {
      bestScore = best;
      *out.splitPoint = threshold;
      *out.splitVar = v + 1;
      // The candidate's values become the best ones; the old best buffer
      // takes the next candidate's values.
      std::swap(w.slotValue, w.bestValue);
      if (k >= 2)
        for (int c = 0; c < k; ++c) bestCatMean[c] = catMean[c];
    }
  }
  *out.bestGain = bestScore;
  if (*out.splitVar == -1) {
    *out.noSplit = 1;
    return;
  }
  *out.splitEnd = partition(d, lo, hi, *out.splitPoint, w);
  const int k = d.catCount[*out.splitVar - 1];
  if (k >= 2)
    *out.splitPoint =
        static_cast<double>(packLeftCategories(*out.splitPoint, bestCatMean, k));
}

}  // namespace single
}  // namespace talvo
