// The out-of-bag permutation importance of one stored tree, shared by the
// routines for stored forests and the forests grown with a stream per tree,
// and what each thread of the latter keeps for it (ShuffleKit).
//
// For every data set the tree's out-of-bag cases are shuffled as permuteOOB
// shuffles them, one variable at a time, on a working copy of the
// predictors; each shuffled column is restored from the caller's data before
// the next variable, so every variable is shuffled from the same starting
// order. The tree is walked as prediction walks it, restricted to the one
// data set and the out-of-bag cases in question.
#ifndef TALVO_OOB_INCREASES_H
#define TALVO_OOB_INCREASES_H

#include <cstddef>
#include <limits>

#include "engine/oob_shuffle.h"
#include "engine/tree_rounds.h"
#include "engine/tree_walk.h"
#include "engine/workspace.h"
#include "talvo/types.h"

namespace talvo {

// A tree's own increase where it has no out-of-bag case in a data set.
const double NoOutOfBag = std::numeric_limits<double>::quiet_NaN();

// The out-of-bag cases of one tree (and data set), in case order.
struct CaseList {
  int* c;
  int n = 0;
  void clear() { n = 0; }
  void push_back(int v) { c[n++] = v; }
  bool empty() const { return n == 0; }
  std::size_t size() const { return static_cast<std::size_t>(n); }
  const int* begin() const { return c; }
  const int* end() const { return c + n; }
};

// What one thread needs: work, a copy of xData (every element); shuffled
// and oob's buffer, nCases elements each; flag, nCases (joint trees only).
struct ShuffleScratch {
  double* work;
  double* shuffled;
  int* flag;
  CaseList oob;
};

// One thread's scratch for the permutation importance, its working copy of
// the predictors included, made by the thread on its first tree; every tree
// restores the copy as it goes.
struct ShuffleKit {
  Index total;
  int nCases;
  const double* predictors;
  ShuffleScratch sc{};
  bool copied = false;
  void carve(Carver& c) {
    sc.work = c.take<double>(total);
    sc.shuffled = c.take<double>(nCases);
    sc.flag = c.take<int>(nCases);
    sc.oob.c = c.take<int>(nCases);
  }
  ShuffleScratch& scratch() {
    if (!copied) {
      for (Index j = 0; j < total; ++j) sc.work[j] = predictors[j];
      copied = true;
    }
    return sc;
  }
};

// A ShuffleKit per thread when the permutation importance is wanted.
inline ThreadKits<ShuffleKit> shuffleKits(bool wanted, int count,
                                          const double* x, Index total,
                                          int nCases) {
  return ThreadKits<ShuffleKit>(wanted ? count : 0, [&] {
    return ShuffleKit{total, nCases, x};
  });
}

// The permutation importance asked for of trees grown with a stream each:
// tree t's increases at increase + t * (its importance table's size) and its
// count of data sets with out-of-bag cases at used + t * nSets.
struct PermutationOut {
  bool wanted;
  double* increase;
  int* used;
  double* own;  // the tree's own increases, NaN where it had no out-of-bag case
};

// The first damaged tree a run of walks met. A walk that meets one reads
// node 0 instead, and the run stops after that tree.
struct WalkOutcome {
  int fault = 0;
  int tree = 0;
  int leaf(int k, int t) {
    if (k >= 0) return k;
    if (!fault) { fault = k; tree = t + 1; }
    return 0;
  }
};

// Adds to increase[v], for every variable v of data set s, how much the
// tree's mean out-of-bag loss grows when v's out-of-bag values are shuffled,
// and writes that growth to perTree[v]. walk(firstRow, rowStride, cases,
// count, leaf) writes the leaves of the listed cases (case cases[i] at
// firstRow + cases[i]*rowStride, its row the data set's nVars values) to
// leaf; caseLoss(leaf, c) is the tree's loss at case c, which reaches leaf.
// The losses are added in case order.
template <class Walk, class CaseLoss, class Uniforms>
void addIncreases(const double* xData, ShuffleScratch& sc, const int* flag,
                  int nCases, int nVars, int s, int nSets, Walk walk,
                  CaseLoss caseLoss, double* increase, double* perTree,
                  Uniforms& uniform) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  const Index setOffset = static_cast<Index>(s) * nVars;
  double* work = sc.work;
  const CaseList& oob = sc.oob;
  auto mse = [&]() {
    double sum = 0.0;
    int leaf[LeafBlock];
    for (int from = 0; from < oob.n; from += LeafBlock) {
      const int count = oob.n - from < LeafBlock ? oob.n - from : LeafBlock;
      walk(work + setOffset, rowWidth, oob.c + from, count, leaf);
      for (int i = 0; i < count; ++i) sum += caseLoss(leaf[i], oob.c[from + i]);
    }
    return sum / static_cast<double>(oob.size());
  };
  const double base = mse();
  for (int v = 0; v < nVars; ++v) {
    shuffleOutOfBagWith(v, work, flag, nCases, nVars, s, nSets, sc.shuffled,
                        uniform);
    perTree[v] = mse() - base;
    increase[v] += perTree[v];
    for (int c : oob) {
      const Index at = v + setOffset + c * rowWidth;
      work[at] = xData[at];
    }
  }
}

// The walk of addIncreases for one tree: the cases side by side, or, in a
// damaged tree, one after another as outcome records the first fault (a
// walk that meets one reads node 0).
template <class Rule>
auto walkOf(const Rule& rule, const int* leftChild, const int* rightChild,
            int maxNodes, int nVars, int t, WalkOutcome& outcome) {
  return [=, &outcome](const double* firstRow, Index rowStride, const int* cases,
                       int count, int* leaf) {
    if (leavesOfCases(rule, leftChild, rightChild, firstRow, rowStride, cases, count,
                      maxNodes, nVars, leaf) >= 0)
      return;
    for (int i = 0; i < count; ++i)
      leaf[i] = outcome.leaf(leafOf(rule, leftChild, rightChild,
                                    firstRow + static_cast<Index>(cases[i]) * rowStride,
                                    maxNodes, nVars),
                             t);
  };
}

// The loss of a regression tree at a case: the squared error of its leaf's
// value. leafLoss(s, leaf, c) is the form every tree's increases take.
inline auto squaredError(const double* yData, const double* nodeValue,
                         int nSets, int maxNodes) {
  return [=](int s, int leaf, int c) {
    const double r = yData[s + static_cast<Index>(nSets) * c] -
                     nodeValue[leaf + static_cast<Index>(s) * maxNodes];
    return r * r;
  };
}

// Tree t of a joint forest (its vectors at the tree's own slice, maxNodes
// slots per data set): adds to increase (nVars per data set), writes its own
// increases to perTree (the same layout; NaN for a data set without
// out-of-bag cases) and counts in treesUsed[s] the data sets in which it has
// out-of-bag cases. count holds
// the tree's bootstrap counts, nCases per data set; rows beyond a data set's
// size are padding, never out of bag. leafLoss(s, leaf, c) is the tree's
// loss at case c of data set s, which reaches leaf.
template <class LeafLoss, class Uniforms>
void jointTreeLossIncreases(const double* xData, int nCases, int nVars,
                            int nSets, int maxNodes, const int* setSize,
                            const int* leftChild, const int* rightChild,
                            const int* nodeStatus, const double* splitPoint,
                            const int* splitVar, const int* count, int t,
                            ShuffleScratch& sc, double* increase,
                            double* perTree, int* treesUsed,
                            WalkOutcome& outcome, LeafLoss leafLoss,
                            Uniforms& uniform) {
  for (int s = 0; s < nSets; ++s) {
    const int* setCount = count + static_cast<Index>(s) * nCases;
    sc.oob.clear();
    for (int c = 0; c < nCases; ++c) {
      sc.flag[c] = c < setSize[s] ? setCount[c] : 1;
      if (sc.flag[c] == 0) sc.oob.push_back(c);
    }
    double* own = perTree + static_cast<Index>(s) * nVars;
    if (sc.oob.empty()) {
      for (int v = 0; v < nVars; ++v) own[v] = NoOutOfBag;
      continue;
    }
    const Index column = static_cast<Index>(s) * maxNodes;
    const JointSplitRule rule{nodeStatus + column, splitPoint + s, splitVar,
                              nSets};
    addIncreases(xData, sc, sc.flag, nCases, nVars, s, nSets,
                 walkOf(rule, leftChild, rightChild, maxNodes, nVars, t, outcome),
                 [&](int leaf, int c) { return leafLoss(s, leaf, c); },
                 increase + static_cast<Index>(s) * nVars, own, uniform);
    if (outcome.fault) return;
    ++treesUsed[s];
  }
}

// The same with the squared error of the leaves' values.
template <class Uniforms>
void jointTreeIncreases(const double* xData, const double* yData, int nCases,
                        int nVars, int nSets, int maxNodes, const int* setSize,
                        const int* leftChild, const int* rightChild,
                        const int* nodeStatus, const double* splitPoint,
                        const double* nodeValue, const int* splitVar,
                        const int* count, int t, ShuffleScratch& sc,
                        double* increase, double* perTree, int* treesUsed,
                        WalkOutcome& outcome, Uniforms& uniform) {
  jointTreeLossIncreases(xData, nCases, nVars, nSets, maxNodes, setSize,
                         leftChild, rightChild, nodeStatus, splitPoint, splitVar,
                         count, t, sc, increase, perTree, treesUsed, outcome,
                         squaredError(yData, nodeValue, nSets, maxNodes), uniform);
}

// Tree t of a single-data-set forest; inBag holds its nCases in-bag flags.
template <class LeafLoss, class Uniforms>
void singleTreeLossIncreases(const double* xData, int nCases, int nVars,
                             int maxNodes, const int* catCount,
                             const int* leftChild, const int* rightChild,
                             const int* nodeStatus, const double* splitPoint,
                             const int* splitVar, const int* inBag, int t,
                             ShuffleScratch& sc, double* increase,
                             double* perTree, int* treesUsed,
                             WalkOutcome& outcome, LeafLoss leafLoss,
                             Uniforms& uniform) {
  sc.oob.clear();
  for (int c = 0; c < nCases; ++c)
    if (inBag[c] == 0) sc.oob.push_back(c);
  if (sc.oob.empty()) {
    for (int v = 0; v < nVars; ++v) perTree[v] = NoOutOfBag;
    return;
  }
  const SingleSplitRule rule{nodeStatus, splitPoint, splitVar, catCount};
  addIncreases(xData, sc, inBag, nCases, nVars, 0, 1,
               walkOf(rule, leftChild, rightChild, maxNodes, nVars, t, outcome),
               [&](int leaf, int c) { return leafLoss(0, leaf, c); },
               increase, perTree, uniform);
  if (outcome.fault) return;
  ++*treesUsed;
}

// The same with the squared error of the leaves' means.
template <class Uniforms>
void singleTreeIncreases(const double* xData, const double* yData, int nCases,
                         int nVars, int maxNodes, const int* catCount,
                         const int* leftChild, const int* rightChild,
                         const int* nodeStatus, const double* splitPoint,
                         const double* nodeMean, const int* splitVar,
                         const int* inBag, int t, ShuffleScratch& sc,
                         double* increase, double* perTree, int* treesUsed,
                         WalkOutcome& outcome, Uniforms& uniform) {
  singleTreeLossIncreases(xData, nCases, nVars, maxNodes, catCount, leftChild,
                          rightChild, nodeStatus, splitPoint, splitVar, inBag, t,
                          sc, increase, perTree, treesUsed, outcome,
                          squaredError(yData, nodeMean, 1, maxNodes), uniform);
}

}  // namespace talvo

#endif
