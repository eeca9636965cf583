// The pieces of the single-data-set split search, shared by the sequential
// search and the threaded engine.
#ifndef TALVO_SINGLE_SEARCH_H
#define TALVO_SINGLE_SEARCH_H

#include <utility>

#include "single_engine.h"
#include "engine/carried_order.h"
#include "engine/class_scan.h"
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
// node; categories without cases in the node get 0.0. Where the variable
// may be missing (MayMiss), the means are those of the cases whose category
// is known, and a missing category stays NaN.
template <bool MayMiss>
void gatherCategoryMeans(const SampleData& d, int v, int k, int lo, int hi,
                         const CandidateSlots& w, double* catMean) {
  int count[MaxCategories] = {0};
  double sum[MaxCategories] = {0.0};
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const double code = sampleRow(d, p - 1)[v];
    if (MayMiss && code != code) continue;
    const int c = static_cast<int>(code);
    sum[c - 1] += d.ySample[p - 1];
    ++count[c - 1];
  }
  for (int c = 0; c < k; ++c) catMean[c] = count[c] > 0 ? sum[c] / count[c] : 0.0;
  for (int s = lo; s <= hi; ++s) {
    const Index p = d.caseIndex[s];
    const double code = sampleRow(d, p - 1)[v];
    const double value =
        MayMiss && code != code ? code : catMean[static_cast<int>(code) - 1];
    w.slotValue[s] = value;
    w.sortedValue[s] = value;
    w.sortOrder[s] = s + 1;
  }
}

inline void gatherCategorical(const SampleData& d, int v, int k, int lo, int hi,
                              const CandidateSlots& w, double* catMean) {
  if (d.missing.of(v))
    gatherCategoryMeans<true>(d, v, k, lo, hi, w, catMean);
  else
    gatherCategoryMeans<false>(d, v, k, lo, hi, w, catMean);
}

inline void gatherNumeric(const SampleData& d, int v, int lo, int hi,
                          double* slotValue) {
  if (d.rowCase)
    gatherColumnInPlace(d.xSample + v, d.nVars, d.rowCase, 1, d.caseIndex, 1,
                        lo, hi, slotValue);
  else
    gatherColumn(d.xSample + v, d.nVars, d.caseIndex, 1, lo, hi, slotValue);
}

// The same values, also written as the input of R's sort: slot order and the
// slot numbers.
inline void gatherNumericForSort(const SampleData& d, int v, int lo, int hi,
                                 const CandidateSlots& w) {
  if (d.rowCase)
    gatherColumnInPlace(d.xSample + v, d.nVars, d.rowCase, 1, d.caseIndex, 1,
                        lo, hi, w.slotValue, w.sortedValue, w.sortOrder);
  else
    gatherColumnForSort(d.xSample + v, d.nVars, d.caseIndex, 1, lo, hi,
                        w.slotValue, w.sortedValue, w.sortOrder);
}

inline void gatherResponses(const SampleData& d, int lo, int hi, double* slotY) {
  gatherColumn(d.ySample, 1, d.caseIndex, 1, lo, hi, slotY);
}

// A node's responses in slot order, gathered the first time a candidate
// needs them: the scans of carried lists read each response by its sample
// position, so a node whose candidates all come from lists needs none.
struct NodeResponses {
  const SampleData& d;
  int lo;
  int hi;
  double* slotY;
  bool ready = false;
  void need() {
    if (ready) return;
    gatherResponses(d, lo, hi, slotY);
    ready = true;
  }
};

inline void gatherVariable(const SampleData& d, int v, int lo, int hi,
                           const CandidateSlots& w, double* catMean) {
  const int k = d.catCount[v];
  if (k >= 2)
    gatherCategorical(d, v, k, lo, hi, w, catMean);
  else
    gatherNumeric(d, v, lo, hi, w.slotValue);
}

// Best cut of variable v in the node: best stays 0.0 when the variable is
// constant there or no cut gains. The node's responses must be in w.slotY
// (evaluateVariable may gather them there itself).
// gathered: whether the variable's values are in w.slotValue (not where
// they were read from the carried list). A cut found in the carried list
// leaves its cut point unread (listedGap): only the node's winner's is read
// (listedWinner), sparing every other candidate two reads far apart in the
// sample.
struct VariableCut {
  double best = 0.0;
  double threshold = 0.0;
  bool gathered = true;
  bool missingLeft = false;  // where the cut sends the missing values
  bool listedGap = false;
  ListedGap gap{};
};

inline VariableCut variableCutOf(const MissingCut& m, bool gathered) {
  VariableCut cut;
  cut.best = m.best;
  cut.threshold = m.threshold;
  cut.missingLeft = m.missingLeft;
  cut.gathered = gathered;
  return cut;
}

// A variable with missing values somewhere in the data, scanned with the
// missing cases on one side of every cut (engine/missing_values.h): from its
// carried list
// where the tree keeps one, otherwise (and where the list's node needs R's
// sort) from its values, gathered with NaN where missing.
inline VariableCut evaluateWithMissing(const SampleData& d, int v, int lo, int hi,
                                       double nodeSum, int nodeCount,
                                       const CandidateSlots& w, double* catMean,
                                       const CarriedOrder* order) {
  const bool listed = order && order->of(v) != KeyOrder::None && d.nClasses == 0;
  if (listed) {
    const auto valueOf = [&](std::uint32_t id) {
      return sampleRow(d, static_cast<Index>(id))[v];
    };
    MissingCut m;
    if (scanListWithMissing(*order, v, lo, hi, SampleResponses{d.ySample, 1}, valueOf,
                            nodeSum, nodeCount, m) != CarriedScan::NeedsSort)
      return variableCutOf(m, false);
  }
  gatherVariable(d, v, lo, hi, w, catMean);
  return variableCutOf(
      bestCutWithMissing(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount, d.nClasses,
                         d.missing.scorePicksSide(d.nClasses),
                         w.sortedValue, w.sortOrder, listed ? nullptr : &w.sort, v),
      true);
}

inline auto responseOf(const SampleData& d) {
  return [&d](std::uint32_t id) { return d.ySample[id]; };
}

// Best cut of variable v for a class response: the Gini decrease over the
// kernel's sort (or R's, see sortAndScanClasses). A categorical variable's
// categories are ordered by their mean class code in the node, which for two
// classes is the share of the second, the order in which the best subset of
// categories is a cut.
inline VariableCut evaluateClassCut(const SampleData& d, int v, int lo, int hi,
                                    const CandidateSlots& w, double* catMean) {
  VariableCut cut;
  const bool categorical = d.catCount[v] >= 2;
  if (categorical)
    gatherCategorical(d, v, d.catCount[v], lo, hi, w, catMean);
  else
    gatherNumeric(d, v, lo, hi, w.slotValue);
  sortAndScanClasses(w.slotValue, w.slotY, lo, hi, d.nClasses, w.sortedValue,
                     w.sortOrder,
                     categorical ? SortInput::Gathered : SortInput::FromSlots,
                     w.sort, cut.best, cut.threshold);
  return cut;
}

// A class response: a numeric variable with a list in the tree's carried
// order is scanned from it (the same cut as after a sort), any other
// variable after a sort of its values.
inline VariableCut evaluateClassVariable(const SampleData& d, int v, int lo,
                                         int hi, const CandidateSlots& w,
                                         double* catMean,
                                         const CarriedOrder* order) {
  if (!order || order->of(v) == KeyOrder::None || d.catCount[v] >= 2)
    return evaluateClassCut(d, v, lo, hi, w, catMean);
  VariableCut cut;
  scanKeyClasses(*order, v, lo, hi, SampleResponses{d.ySample, 1}, d.nClasses,
                 cut.best, cut.listedGap, cut.gap);
  cut.gathered = false;
  return cut;
}

// A numeric variable with a list in the tree's carried order (order is null
// outside a tree) is scanned from it, unless the node needs R's sort; other
// numeric variables go to the split kernel, and where a variable's hint
// sends the node to R's sort, or the variable needed it before, the gather
// writes that sort's input on the way. The node's responses are in w.slotY,
// or, where responses is given, gathered there through it when a path other
// than a list's scan needs them.
inline VariableCut evaluateVariable(const SampleData& d, int v, int lo, int hi,
                                    double nodeSum, int nodeCount,
                                    const CandidateSlots& w, double* catMean,
                                    const CarriedOrder* order,
                                    NodeResponses* responses = nullptr) {
  const bool fromList = order && !d.missing.of(v) && d.catCount[v] < 2 &&
                        order->of(v) != KeyOrder::None;
  if (responses && !fromList) responses->need();
  if (d.missing.of(v))
    return evaluateWithMissing(d, v, lo, hi, nodeSum, nodeCount, w, catMean, order);
  if (d.nClasses > 0) return evaluateClassVariable(d, v, lo, hi, w, catMean, order);
  VariableCut cut;
  if (d.catCount[v] < 2) {
    const bool listed = order && order->of(v) != KeyOrder::None;
    if (listed) {
      const CarriedScan scan =
          scanKeyGap(*order, v, lo, hi, SampleResponses{d.ySample, 1}, nodeSum,
                     nodeCount, cut.best, cut.listedGap, cut.gap);
      cut.gathered = scan == CarriedScan::NeedsSort;
    }
    if (listed || takeSkip(w.sort, v, hi - lo + 1)) {
      if (!cut.gathered) return cut;
      if (responses) responses->need();
      gatherNumericForSort(d, v, lo, hi, w);
      sortAndScanPlain(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                       w.sortedValue, w.sortOrder, SortInput::Gathered,
                       cut.best, cut.threshold);
      return cut;
    }
    const bool forSort = tieProne(w.sort, v);
    if (forSort)
      gatherNumericForSort(d, v, lo, hi, w);
    else
      gatherNumeric(d, v, lo, hi, w.slotValue);
    sortAndScan(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                w.sortedValue, w.sortOrder,
                forSort ? SortInput::Gathered : SortInput::FromSlots, w.sort, v,
                cut.best, cut.threshold);
    return cut;
  }
  gatherCategorical(d, v, d.catCount[v], lo, hi, w, catMean);
  sortAndScanPlain(w.slotValue, w.slotY, lo, hi, nodeSum, nodeCount,
                   w.sortedValue, w.sortOrder, SortInput::Gathered, cut.best,
                   cut.threshold);
  return cut;
}

// A node's winner found in variable v's carried list: the gap of its cut,
// the cut point (the midpoint of the values on either side of the gap, as
// the scan of the values would have it) and whether that midpoint is the
// value above the gap (two neighbouring doubles).
struct ListedWinner {
  int v;
  ListedGap gap;
  double cut;
  bool aboveGoesLeft;
};

inline ListedWinner listedWinner(const SampleData& d, int v, const ListedGap& gap) {
  const auto valueOf = [&](std::uint32_t id) {
    return sampleRow(d, static_cast<Index>(id))[v];
  };
  const double above = valueOf(gap.above);
  const double cut = midpoint(valueOf(gap.below), above);
  return ListedWinner{v, gap, cut, cut >= above};
}

// Moves the cases at or below the threshold to the front of the run (and
// those whose value is missing where missingLeft), each child keeping the
// order its cases had, and returns the left run's last slot.
inline int partition(const SampleData& d, int lo, int hi, double threshold,
                     const double* bestValue, int* buffer, bool missingLeft) {
  int end = partitionSlots(d.caseIndex, 1, lo, hi, bestValue, threshold, buffer,
                           missingLeft) - 1;
  // Only when the midpoint of two adjacent doubles rounds up to the larger.
  if (end >= hi) end = hi - 1;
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
  if (out.missingLeft) *out.missingLeft = 0;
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
  if (out.missingLeft) *out.missingLeft = cut.missingLeft;
  return true;
}

// A winner read from its carried list is partitioned by the list: the
// entries up to its gap (and the group above it where the cut point is that
// value) are the cases at or below the cut point, marked for the division
// of the lists, and the case index is divided by those marks, as comparing
// each case's value with the cut point divides it. Returns the left run's
// last slot.
inline int partitionByList(const SampleData& d, int lo, int hi,
                           const ListedWinner& w, int* buffer,
                           const CarriedOrder& order) {
  markLeftByList(order, w.v, 0, lo, hi, w.gap, w.aboveGoesLeft);
  int end = partitionMarkedSlots(d.caseIndex, 1, lo, hi, order.goesLeft, buffer) - 1;
  // as partition(): every case at or below the cut point leaves the last
  // slot's case to the right child
  if (end >= hi) {
    end = hi - 1;
    order.goesLeft[d.caseIndex[hi] - 1] = 0;
  }
  carryMarkedSplit(order, 0, 1, lo, hi);
  return end;
}

// The no-split report, or the winner's partition and, for a categorical
// winner, its category set; the partition is carried into the tree's lists
// where there are some (order is null outside a tree). A winner read from
// its carried list (listed, with order) is partitioned by the list, and
// bestValue is not read.
inline void finishSearch(const SampleData& d, int lo, int hi, double bestScore,
                         const SearchResult& out, const double* bestValue,
                         int* buffer, const double* bestCatMean,
                         const CarriedOrder* order,
                         const ListedWinner* listed = nullptr) {
  *out.bestGain = bestScore;
  if (*out.splitVar == -1) {
    *out.noSplit = 1;
    return;
  }
  if (listed && order) {
    *out.splitEnd = partitionByList(d, lo, hi, *listed, buffer, *order);
    return;
  }
  *out.splitEnd = partition(d, lo, hi, *out.splitPoint, bestValue, buffer,
                            out.missingLeft && *out.missingLeft);
  if (order)
    carrySplit(*order, 0, 1, lo, *out.splitEnd, hi,
               [&](int l) { return d.caseIndex[l] - 1; });
  const int k = d.catCount[*out.splitVar - 1];
  if (k >= 2)
    *out.splitPoint =
        static_cast<double>(packLeftCategories(*out.splitPoint, bestCatMean, k));
}

// The search of one node, candidate after candidate, with the uniforms taken
// from uniforms in stream order; order holds the tree's carried lists, or is
// null for a node searched without its tree.
template <class Uniforms>
void searchNode(const SampleData& d, int lo, int hi, double nodeSum,
                int nodeCount, const SearchResult& out, CandidateList& list,
                const double* varWeight, const CandidateSlots& w,
                double* bestValue, Uniforms& uniforms,
                const CarriedOrder* order) {
  CandidateSlots slots = w;
  double* best = bestValue;
  beginSearch(out);
  resetCandidates(list, varWeight, list.nVars);
  double bestScore = 0.0;
  double catMean[MaxCategories];
  double bestCatMean[MaxCategories];
  int ungatheredWinner = -1;
  bool winnerGapUnread = false;
  ListedGap winnerGap{};
  NodeResponses responses{d, lo, hi, slots.slotY};

  for (int j = 0; j < d.nTry; ++j) {
    const int v = drawCandidate(list, false, uniforms());
    const VariableCut cut = evaluateVariable(d, v, lo, hi, nodeSum, nodeCount,
                                             slots, catMean, order, &responses);
    if (takeCandidate(cut, v, out, bestScore)) {
      // The candidate's values become the best ones; the old best buffer
      // takes the next candidate's values. Either buffer is only read over
      // the node's slots, so which one ends up holding the winner is of no
      // consequence. A winner read from its carried list is gathered, and
      // its cut point read, once the search is over.
      ungatheredWinner = cut.gathered ? -1 : v;
      winnerGapUnread = !cut.gathered && cut.listedGap;
      winnerGap = cut.gap;
      if (cut.gathered) std::swap(slots.slotValue, best);
      const int k = d.catCount[v];
      if (k >= 2)
        for (int c = 0; c < k; ++c) bestCatMean[c] = catMean[c];
    }
  }
  if (winnerGapUnread) {
    const ListedWinner winner = listedWinner(d, ungatheredWinner, winnerGap);
    *out.splitPoint = winner.cut;
    finishSearch(d, lo, hi, bestScore, out, best, slots.sortOrder, bestCatMean,
                 order, &winner);
    return;
  }
  if (ungatheredWinner >= 0) gatherNumeric(d, ungatheredWinner, lo, hi, best);
  finishSearch(d, lo, hi, bestScore, out, best, slots.sortOrder, bestCatMean,
               order);
}

// The carried lists of a tree whose sample is in d and whose case index is
// still the identity: every numeric variable's values in sample order are
// copied into its list's place, row by row, then each variable's list is
// built (buildVariableOrder(v), which may run on several threads at once).
inline void transposeSample(const SampleData& d, const CarriedOrder& order) {
  double* columns = order.column(0);
  const Index cap = order.sampleCap;
  for (Index p = 0; p < d.sampleSize; ++p) {
    const double* row = sampleRow(d, p);
    for (int v = 0; v < d.nVars; ++v) columns[v * cap + p] = row[v];
  }
}

// Builds variable v's list at the root from its values in sample order in
// the list's place, with slots' kernel scratch and sort input as working
// memory: a variable with missing values keeps the list of its observed
// cases in a regression tree.
inline void buildVariableOrder(const SampleData& d, const CarriedOrder& order,
                               int v, const CandidateSlots& slots) {
  // class trees, and the score's choice of side, scan a variable with
  // missing values after a sort
  if (d.catCount[v] >= 2 ||
      (d.missing.of(v) && (d.nClasses > 0 || d.missing.scorePicksSide(0)))) {
    order.keyOrder[v] = KeyOrder::None;
    return;
  }
  if (d.missing.of(v)) {
    order.keyOrder[v] =
        buildKeyOrderWithMissing(order.column(v), responseOf(d), d.sampleSize,
                                 order.list(v), slots.sort, slots.sortedValue);
    return;
  }
  // Equal values with mixed classes cost the class scan nothing: every
  // list is kept.
  const auto sameClass = [](std::uint32_t) { return 0.0; };
  order.keyOrder[v] =
      d.nClasses > 0
          ? buildKeyOrder(order.column(v), sameClass, d.sampleSize,
                          order.list(v), slots.sort, slots.sortedValue)
          : buildKeyOrder(order.column(v), responseOf(d), d.sampleSize,
                          order.list(v), slots.sort, slots.sortedValue);
}

// The same for a numeric variable with missing values in a tree whose other
// lists are read off the call's order (which keeps none for it): its values
// in sample order are copied first.
inline void buildMissingVariableOrder(const SampleData& d, const CarriedOrder& order,
                                      int v, const CandidateSlots& slots) {
  double* column = order.column(v);
  for (Index p = 0; p < d.sampleSize; ++p) column[p] = sampleRow(d, p)[v];
  buildVariableOrder(d, order, v, slots);
}

// The tree's carried lists at its root, read off the call's order of all
// cases where there is a usable one, otherwise sorted from the sample. run(
// count, task) runs task(v, slots) for v < count, with scratch slots, on one
// thread or several.
template <class Run>
void startTreeOrder(const SampleData& d, TreeWorkspace& w, Run run) {
  CarriedOrder& order = w.order;
  ForestOrder* forest = w.forest;
  if (order.start()) {
    if (forest && forest->usable) {
      run(d.nVars, [&](int v, const CandidateSlots& slots) {
        if (d.missing.of(v) && d.catCount[v] < 2 && d.nClasses == 0)
          buildMissingVariableOrder(d, order, v, slots);
        else
          readKeyOrder(*forest, v, 0, order);
      });
    } else {
      transposeSample(d, order);
      run(d.nVars, [&](int v, const CandidateSlots& slots) {
        buildVariableOrder(d, order, v, slots);
      });
    }
    order.countListed(false);
  }
  if (forest) forest->clearChains();
}

// The call's order of all nCases cases of xData (variable v of case c at
// v + nVars * c) and yData, in the forest's place for it: numeric variables
// that the probe keeps sorted, the others (and categorical ones) without a
// list, as are those with missing values (missing: each tree sorts their
// observed cases at its root, see startTreeOrder). Left unusable when the
// tests or the benchmark ask for the kernel alone or for R's sort, or where a
// value of a variable not known to be missing is NaN while some variable is
// kept.
inline void buildForestOrder(ForestOrder& forest, const double* xData,
                             const double* yData, int nCases, int nVars,
                             const int* catCount, MissingKeys missing = {}) {
  forest.cases[0] = nCases;
  forest.usable = false;
  if (!CarriedOrder::listsWanted()) return;
  const auto y = [yData](Index c) { return yData[c]; };
  for (int v = 0; v < nVars; ++v) {
    const auto x = [xData, nVars, v](Index c) { return xData[v + nVars * c]; };
    forest.keep(v, catCount[v] < 2 && !missing.of(v) && !probeRejects(x, y, nCases));
  }
  // Nothing kept: no list to build, and none that a NaN could spoil.
  if (forest.keptKeys == 0) return forest.finish(false);
  bool sawNaN = false;
  for (Index c = 0; c < nCases; ++c)
    for (int v = 0; v < nVars; ++v) {
      const double x = xData[v + nVars * c];
      sawNaN |= x != x && !missing.of(v);
    }
  if (sawNaN) return forest.finish(true);
  forest.obtainLists();
  for (Index c = 0; c < nCases; ++c)
    for (int v = 0; v < nVars; ++v)
      if (forest.keyOrder[v] == KeyOrder::Listed)
        forest.column(v)[c] = xData[v + nVars * c];
  for (int v = 0; v < nVars; ++v)
    if (forest.keyOrder[v] == KeyOrder::Listed)
      forest.keyOrder[v] = buildKeyOrder(forest.column(v), y, nCases,
                                         forest.list(v), forest.sort, forest.ids);
  forest.finish(false);
}

}  // namespace single
}  // namespace talvo

#endif
