// The joint forest with a random stream per tree (joint_streams.cpp): tree t
// draws every uniform from its own L'Ecuyer-CMRG state, the column t of
// streams (R's .Random.seed of that kind: kind code, six state words), which
// holds the state after its last draw on return; tree t is the one-tree
// forest the public driver grows from that state. Whole trees are grown side
// by side on the threads; the forest is the same for every number.
#ifndef TALVO_JOINT_STREAMS_H
#define TALVO_JOINT_STREAMS_H

#include "engine/oob_increases.h"
#include "engine/tree_rounds.h"
#include "joint_forest.h"

namespace talvo {
namespace joint {

// Besides the trees: treeGain, tree t's importance table at t * nVars *
// nSets (added to a.importance in tree order); prediction, tree t's
// predictions of its out-of-bag training cases at t * nSets * nCases, in the
// layout of the joint prediction (predictX the training cases in that
// layout), the others left as passed. The joint tree vectors leftChild,
// rightChild and splitVar hold maxNodes cells per tree (extra.shapeSlices);
// the in-bag counts (extra.inBagCount) must be kept. nClasses 0 grows on a
// numeric response; K on class codes 0 .. K-1 (the Gini decrease). method:
// as withJointMethod (joint_methods.h). grown, if given, hears of every tree
// as soon as it is done.
void growJointStreamForest(const JointForestArgs& a, const JointExtras& extra,
                           int method, double* varWeight, int* groupSize,
                           int* groupStart, int* streams, double* treeGain,
                           const double* predictX, double* prediction,
                           const PermutationOut& perm, int nClasses,
                           TreeListener* grown = nullptr);

}  // namespace joint
}  // namespace talvo

#endif
