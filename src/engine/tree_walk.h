// The walk of a stored tree from its root to the leaf a row of predictors
// reaches, written once for prediction and the out-of-bag permutation
// importance. The family's rule says which nodes are split and which way a
// row goes at them; children are stored 1-based.
#ifndef TALVO_TREE_WALK_H
#define TALVO_TREE_WALK_H

#include "talvo/types.h"

namespace talvo {

// Returns the 0-based node of the leaf that row reaches.
template <class Rule>
inline int leafOf(const Rule& rule, const int* leftChild, const int* rightChild,
                  const double* row) {
  int k = 0;
  while (rule.split(k)) k = (rule.goesLeft(row, k) ? leftChild[k] : rightChild[k]) - 1;
  return k;
}

// A joint tree seen from data set s: node k is split unless it is a leaf of
// the data set; a value at most the data set's split point goes left,
// anything else, NaN too, goes right. row holds the data set's nVars values.
struct JointSplitRule {
  const int* status;       // the data set's statuses: nodeStatus + s*maxNodes
  const double* point;     // splitPoint + s; node k at k*nSets
  const int* var;          // 1-based split variable of each node
  Index nSets;

  bool split(int k) const { return status[k] != StatusLeaf; }
  bool goesLeft(const double* row, int k) const {
    return row[var[k] - 1] <= point[nSets * k];
  }
};

// A single-data-set tree: only inner nodes are split. A categorical variable
// (catCount of at least 2) sends the categories whose bits are set in the
// packed split point to the left; a numeric one splits as the joint trees.
struct SingleSplitRule {
  const int* status;
  const double* point;
  const int* var;
  const int* catCount;

  bool split(int k) const { return status[k] == StatusInner; }
  bool goesLeft(const double* row, int k) const {
    const int v = var[k] - 1;
    if (catCount[v] >= 2) {
      const unsigned int set = static_cast<unsigned int>(point[k]);
      const int code = static_cast<int>(row[v]);
      return ((set >> (code - 1)) & 1u) != 0;
    }
    return row[v] <= point[k];
  }
};

}  // namespace talvo

#endif
