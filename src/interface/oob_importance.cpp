// Out-of-bag permutation importance for stored forests. One call handles a
// run of trees so that R can show progress and honour an interrupt between
// runs; the running sums come back in and go out again, and R divides them
// once at the end.
//
// For every tree and data set the out-of-bag cases are shuffled as permuteOOB
// shuffles them, one variable at a time, on a working copy of the predictors;
// each shuffled column is restored from the caller's data before the next
// variable, so every variable is shuffled from the same starting order.
// The trees are walked as prediction walks them, restricted to the one data
// set and the out-of-bag cases in question. Each tree's own increases also go
// to a per-tree table, so that R can tell how much the importance varies from
// tree to tree; a tree without out-of-bag cases in a data set gets NaN there.
#include "interface_entry_points.h"

#include "engine/argument_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "talvo/types.h"

#include <limits>

using namespace talvo;

namespace {

const double kNoOutOfBag = std::numeric_limits<double>::quiet_NaN();

// A copy of the predictors in R's transient memory.
struct Scratch {
  double* p;
  Scratch(const double* from, Index n) : p(host::transient<double>(n)) {
    for (Index i = 0; i < n; ++i) p[i] = from[i];
  }
  double* data() { return p; }
  double& operator[](Index i) { return p[i]; }
};

// The out-of-bag cases of one tree (and data set), in case order.
struct CaseList {
  int* c;
  int n = 0;
  explicit CaseList(int cap) : c(host::transient<int>(cap)) {}
  void clear() { n = 0; }
  void push_back(int v) { c[n++] = v; }
  bool empty() const { return n == 0; }
  std::size_t size() const { return static_cast<std::size_t>(n); }
  const int* begin() const { return c; }
  const int* end() const { return c + n; }
};

// Adds to increase[v], for every variable v of data set s, how much the
// out-of-bag mean squared error grows when v's out-of-bag values are
// shuffled, and writes that growth to perTree[v]. leafValue(row) is the
// tree's prediction for a row of the data set's nVars values; the responses
// are yData[s + nSets*c].
template <class LeafValue>
void addIncreases(const double* xData, const double* yData, Scratch& work,
                  const int* flag, const CaseList& oob, int nCases, int nVars,
                  int s, int nSets, double* shuffled, LeafValue leafValue,
                  double* increase, double* perTree) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  const Index setOffset = static_cast<Index>(s) * nVars;
  auto mse = [&]() {
    double sum = 0.0;
    for (int c : oob) {
      const double r = yData[s + static_cast<Index>(nSets) * c] -
                       leafValue(work.data() + c * rowWidth + setOffset);
      sum += r * r;
    }
    return sum / static_cast<double>(oob.size());
  };
  const double base = mse();
  for (int v = 0; v < nVars; ++v) {
    shuffleOutOfBag(v, work.data(), flag, nCases, nVars, s, nSets, shuffled);
    perTree[v] = mse() - base;
    increase[v] += perTree[v];
    for (int c : oob) {
      const Index at = v + setOffset + c * rowWidth;
      work[at] = xData[at];
    }
  }
}

// The first damaged tree a run of walks met. A walk that meets one reads
// node 0 instead, the run stops after that tree, and the error is raised once
// the body has released everything it holds.
struct WalkOutcome {
  int fault = 0;
  int tree = 0;
  int leaf(int k, int t) {
    if (k >= 0) return k;
    if (!fault) { fault = k; tree = t + 1; }
    return 0;
  }
  void raise(const char* routine) const {
    if (fault) stopIfBad(walkFaultMessage(routine, fault, tree));
  }
};

}  // namespace

extern "C" {

void Iface_oobImportanceJoint(double* xData, double* yData, int* dims,
                              int* setSize, int* leftChild, int* rightChild,
                              int* nodeStatus, double* splitPoint,
                              double* nodeValue, int* splitVar,
                              int* inBagCount, double* increase,
                              int* treesUsed, double* treeIncrease) {
  stopIfBad(checkStoredJoint("Iface_oobImportanceJoint", dims));
  stopIfBad(checkSetSizes("Iface_oobImportanceJoint", setSize, dims[2], dims[0]));
  WalkOutcome outcome;
  guardedCall([&] {
    const int nCases = dims[0], nVars = dims[1], nSets = dims[2];
    const int maxNodes = dims[3], nTrees = dims[4];
    const Index total = static_cast<Index>(nCases) * nVars * nSets;
    // Every allocation by R comes before the random state is fetched.
    Scratch work(xData, total);
    int* flag = host::transient<int>(nCases);
    double* shuffled = host::transient<double>(nCases);
    CaseList oob(nCases);
    const Index slice = static_cast<Index>(nSets) * maxNodes;
    const host::RandomState random;
    for (int t = 0; t < nTrees; ++t) {
      const Index o = t * slice;
      for (int s = 0; s < nSets; ++s) {
        const int* count =
            inBagCount + (static_cast<Index>(t) * nSets + s) * nCases;
        oob.clear();
        for (int c = 0; c < nCases; ++c) {
          // Rows beyond the data set's size are padding: never out of bag.
          flag[c] = c < setSize[s] ? count[c] : 1;
          if (flag[c] == 0) oob.push_back(c);
        }
        double* perTree =
            treeIncrease + (static_cast<Index>(t) * nSets + s) * nVars;
        if (oob.empty()) {
          for (int v = 0; v < nVars; ++v) perTree[v] = kNoOutOfBag;
          continue;
        }
        const Index column = static_cast<Index>(s) * maxNodes;
        const JointSplitRule rule{nodeStatus + o + column, splitPoint + o + s,
                                  splitVar + o, nSets};
        const double* value = nodeValue + o + column;
        addIncreases(xData, yData, work, flag, oob, nCases, nVars, s, nSets,
                     shuffled,
                     [&](const double* row) {
                       return value[outcome.leaf(
                           leafOf(rule, leftChild + o, rightChild + o, row,
                                  maxNodes, nVars), t)];
                     },
                     increase + static_cast<Index>(s) * nVars, perTree);
        if (outcome.fault) return;
        ++treesUsed[s];
      }
    }
  });
  outcome.raise("Iface_oobImportanceJoint");
}

void Iface_oobImportanceSingle(double* xData, double* yData, int* dims,
                               int* catCount, int* leftChild, int* rightChild,
                               int* nodeStatus, double* splitPoint,
                               double* nodeMean, int* splitVar, int* inBag,
                               double* increase, int* treesUsed,
                               double* treeIncrease) {
  stopIfBad(checkStoredSingle("Iface_oobImportanceSingle", dims, catCount, xData));
  WalkOutcome outcome;
  guardedCall([&] {
    const int nCases = dims[0], nVars = dims[1], maxNodes = dims[2];
    const int nTrees = dims[3];
    Scratch work(xData, static_cast<Index>(nCases) * nVars);
    double* shuffled = host::transient<double>(nCases);
    CaseList oob(nCases);
    const host::RandomState random;
    for (int t = 0; t < nTrees; ++t) {
      const Index o = static_cast<Index>(t) * maxNodes;
      int* flag = inBag + static_cast<Index>(t) * nCases;
      oob.clear();
      for (int c = 0; c < nCases; ++c)
        if (flag[c] == 0) oob.push_back(c);
      double* perTree = treeIncrease + static_cast<Index>(t) * nVars;
      if (oob.empty()) {
        for (int v = 0; v < nVars; ++v) perTree[v] = kNoOutOfBag;
        continue;
      }
      const SingleSplitRule rule{nodeStatus + o, splitPoint + o, splitVar + o,
                                 catCount};
      addIncreases(xData, yData, work, flag, oob, nCases, nVars, 0, 1,
                   shuffled,
                   [&](const double* row) {
                     return nodeMean[o + outcome.leaf(leafOf(rule, leftChild + o,
                                                             rightChild + o, row,
                                                             maxNodes, nVars),
                                                      t)];
                   },
                   increase, perTree);
      if (outcome.fault) return;
      ++*treesUsed;
    }
  });
  outcome.raise("Iface_oobImportanceSingle");
}

}  // extern "C"
