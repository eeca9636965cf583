// The walk of a stored tree from its root to the leaf a row of predictors
// reaches, written once for prediction and the out-of-bag permutation
// importance. The family's rule says which nodes are split and which way a
// row goes at them; children are stored 1-based.
#ifndef TALVO_TREE_WALK_H
#define TALVO_TREE_WALK_H

#include "talvo/types.h"

namespace talvo {

// What a walk meets in a damaged tree; it stops there.
enum WalkFault : int {
  WalkBadLeft = -1,   // a left child that is not a later node of the tree
  WalkBadRight = -2,  // the same for a right child
  WalkBadVar = -3     // a split variable outside 1 .. nVars
};

// Returns the 0-based node of the leaf that row reaches in a tree of `nodes`
// node slots (at least 1), or a WalkFault. Every step must go to a later
// node, so a walk takes fewer than `nodes` steps, whatever the tree holds.
template <class Rule>
inline int leafOf(const Rule& rule, const int* leftChild, const int* rightChild,
                  const double* row, int nodes, int nVars) {
  int k = 0;
  while (rule.split(k)) {
    const int v = rule.var[k];
    if (v < 1 || v > nVars) return WalkBadVar;
    const bool left = rule.goesLeft(row, k);
    const int next = (left ? leftChild[k] : rightChild[k]) - 1;
    if (next <= k || next >= nodes) return left ? WalkBadLeft : WalkBadRight;
    k = next;
  }
  return k;
}

// The leaves of count rows (row i at rowOf(i)) in leaf[i], or the WalkFault
// of a damaged walk (leaf then partly written, and not necessarily the fault
// leafOf meets first in row order): leafOf for every row, with the walks of
// a group of rows taken a step at a time side by side, so that their loads
// overlap instead of waiting on each other.
template <class Rule, class RowOf>
inline int leavesOfRows(const Rule& rule, const int* leftChild, const int* rightChild,
                        RowOf rowOf, int count, int nodes, int nVars, int* leaf) {
  const int Group = 16;
  for (int base = 0; base < count; base += Group) {
    const int g = count - base < Group ? count - base : Group;
    int k[Group];
    const double* row[Group];
    for (int i = 0; i < g; ++i) {
      k[i] = 0;
      row[i] = rowOf(base + i);
    }
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < g; ++i) {
        const int at = k[i];
        if (!rule.split(at)) continue;
        const int v = rule.var[at];
        if (v < 1 || v > nVars) return WalkBadVar;
        // both children read and one kept without a jump: which one is as
        // good as random, and a jump would be mispredicted half the time
        const int left = rule.goesLeft(row[i], at) ? 1 : 0;
        const int next = left * leftChild[at] + (1 - left) * rightChild[at] - 1;
        if (next <= at || next >= nodes) return left ? WalkBadLeft : WalkBadRight;
        k[i] = next;
        moved = true;
      }
    }
    for (int i = 0; i < g; ++i) leaf[base + i] = k[i];
  }
  return 0;
}

// The same for rows firstRow + i*rowStride.
template <class Rule>
inline int leavesOf(const Rule& rule, const int* leftChild, const int* rightChild,
                    const double* firstRow, Index rowStride, int count, int nodes,
                    int nVars, int* leaf) {
  return leavesOfRows(rule, leftChild, rightChild,
                      [=](int i) { return firstRow + static_cast<Index>(i) * rowStride; },
                      count, nodes, nVars, leaf);
}

// The same for the rows of the listed cases: row i at
// firstRow + cases[i]*rowStride.
template <class Rule>
inline int leavesOfCases(const Rule& rule, const int* leftChild, const int* rightChild,
                         const double* firstRow, Index rowStride, const int* cases,
                         int count, int nodes, int nVars, int* leaf) {
  return leavesOfRows(rule, leftChild, rightChild,
                      [=](int i) { return firstRow + static_cast<Index>(cases[i]) * rowStride; },
                      count, nodes, nVars, leaf);
}

// Cases walked at a time where the leaves go to a buffer on the stack.
const int LeafBlock = 256;

// The argument a fault names.
inline const char* walkFaultArgument(int fault) {
  return fault == WalkBadVar ? "splitVar" : fault == WalkBadLeft ? "leftChild" : "rightChild";
}

// A joint tree seen from data set s: node k is split unless it is a leaf of
// the data set; a value at most the data set's split point goes left,
// anything else goes right, and a missing value (NaN) goes where the node's
// status sends it in that data set (right unless StatusInnerMissingLeft).
// row holds the data set's nVars values.
struct JointSplitRule {
  const int* status;       // the data set's statuses: nodeStatus + s*maxNodes
  const double* point;     // splitPoint + s; node k at k*nSets
  const int* var;          // 1-based split variable of each node
  Index nSets;

  bool split(int k) const { return status[k] != StatusLeaf; }
  bool goesLeft(const double* row, int k) const {
    const double x = row[var[k] - 1];
    if (x != x) return status[k] == StatusInnerMissingLeft;
    return x <= point[nSets * k];
  }
};

// A single-data-set tree: only inner nodes are split. A categorical variable
// (catCount of at least 2) sends the categories whose bits are set in the
// packed split point to the left; a numeric one splits as the joint trees.
// A missing value (NaN) of either kind goes where the node's status sends it.
struct SingleSplitRule {
  const int* status;
  const double* point;
  const int* var;
  const int* catCount;

  bool split(int k) const { return isSplit(status[k]); }
  bool goesLeft(const double* row, int k) const {
    const int v = var[k] - 1;
    if (row[v] != row[v]) return status[k] == StatusInnerMissingLeft;
    if (catCount[v] >= 2) {
      // a value that holds no category set (only in a damaged tree) sends
      // nothing left; the callers have checked the codes
      const double packed = point[k];
      if (!(packed >= 0.0 && packed < 4294967296.0)) return false;
      const unsigned int set = static_cast<unsigned int>(packed);
      const int code = static_cast<int>(row[v]);
      return ((set >> (code - 1)) & 1u) != 0;
    }
    return row[v] <= point[k];
  }
};

// The predictions of one single-data-set tree for nCases rows of nVars
// values each (row c at xData + c*nVars): prediction[c] = nodeMean of the
// leaf row c reaches. Returns 0, or the fault of the first damaged walk
// (the rows before it are written). Where skip is given, the rows c with
// skip[c] != 0 (the cases a tree was grown on, whose predictions its caller
// does not use) are left alone. (Out of line: common/predict.cpp.)
int predictSingleTree(const SingleSplitRule& rule, const int* leftChild,
                      const int* rightChild, const double* nodeMean,
                      const double* xData, int nCases, int nVars, int maxNodes,
                      double* prediction, const int* skip = nullptr);

// The predictions of one joint tree for nCases cases in the joint layout
// (case c, data set s at xData + (c*nSets + s)*nVars), data set after data
// set: element s + nSets*c of prediction, and of leafNode (the 1-based
// leaf) unless it is null. Returns 0 or the fault of the first damaged walk.
// Where skip is given, case c of data set s is left alone when
// skip[c + nCases*s] != 0, and where casesOfSet is given, when c is at or
// beyond casesOfSet[s]. (Out of line: common/predict.cpp.)
int predictJointTree(const double* xData, int nCases, int nVars, int nSets,
                     int maxNodes, const int* leftChild, const int* rightChild,
                     const int* nodeStatus, const double* splitPoint,
                     const double* nodeValue, const int* splitVar,
                     double* prediction, int* leafNode,
                     const int* skip = nullptr, const int* casesOfSet = nullptr);

}  // namespace talvo

#endif
