// The growth with a random stream per tree (stream_forests.cpp): tree t
// draws every uniform from its own L'Ecuyer-CMRG state, the column t of
// streams (R's .Random.seed of that kind: kind code, six state words), which
// holds the state after its last draw on return; tree t is the one-tree
// forest the public driver grows from that state. Whole trees are grown side
// by side on the threads; the forest is the same for every number.
#ifndef TALVO_STREAM_FORESTS_H
#define TALVO_STREAM_FORESTS_H

#include "engine/strata.h"
#include "joint/joint_forest.h"
#include "single/single_engine.h"

namespace talvo {

// The permutation importance asked for: tree t's increases at
// increase + t * (its importance table's size) and its count of data sets
// with out-of-bag cases at used + t * nSets.
struct PermutationOut {
  bool wanted;
  double* increase;
  int* used;
  double* own;  // the tree's own increases, NaN where it had no out-of-bag case
};

// Besides the trees: treeGain, tree t's importance table at t * nVars *
// nSets (added to a.importance in tree order); prediction, tree t's
// predictions of its out-of-bag training cases at t * nSets * nCases, in the
// layout of the joint prediction (predictX the training cases in that
// layout), the others left as passed. The joint tree vectors leftChild,
// rightChild and splitVar hold maxNodes cells per tree (extra.shapeSlices);
// the in-bag counts (extra.inBagCount) must be kept. nClasses 0 grows on a
// numeric response; K on class codes 0 .. K-1 (the Gini decrease).
void growJointStreamForest(const joint::JointForestArgs& a,
                           const joint::JointExtras& extra, int method,
                           double* varWeight, int* groupSize, int* groupStart,
                           int* streams, double* treeGain, const double* predictX,
                           double* prediction, const PermutationOut& perm,
                           int nClasses);

// The same for a single-data-set forest, which predicts a.xData.
void growSingleStreamForest(const single::SingleForestArgs& a, int threads,
                            bool inBagCounts, int* streams, double* treeGain,
                            double* prediction, const PermutationOut& perm,
                            int nClasses, const Strata* strata = nullptr);

}  // namespace talvo

#endif
