// The predictions of stored trees (one copy of their walks for every caller),
// the public driver that walks a joint tree, and the shuffle of one
// variable's out-of-bag values.
#include "engine/argument_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "engine/workspace.h"
#include "talvo/entry_points.h"
#include "talvo/types.h"

using talvo::Index;

namespace talvo {

// Returns 0 when the walks succeed, or the negative value of leafOf at the first row whose walk
// fails. Predictions written before that row stay in place, so a caller must look at the result
// before using them. A case with a non-zero skip entry keeps whatever prediction already held.
int predictSingleTree(const SingleSplitRule& rule, const int* leftChild,
                      const int* rightChild, const double* nodeMean,
                      const double* xData, int nCases, int nVars, int maxNodes,
                      double* prediction, const int* skip) {
  for (int c = 0; c < nCases; ++c) {
    if (skip && skip[c] != 0) continue;
    // The cast comes before the product so that it is formed in Index: 50000 cases of 50000
    // variables give 2.5e9, beyond a 32-bit int.
    const double* row = xData + static_cast<Index>(c) * nVars;
    const int k = leafOf(rule, leftChild, rightChild, row, maxNodes, nVars);
    if (k < 0) return k;
    prediction[c] = nodeMean[k];
  }
  return 0;
}

// The data sets share one tree shape (children and split variables) but have their own node
// status, split points and node values, so each set is walked separately. The first fault ends the
// call, with earlier sets already written.
int predictJointTree(const double* xData, int nCases, int nVars, int nSets,
                     int maxNodes, const int* leftChild, const int* rightChild,
                     const int* nodeStatus, const double* splitPoint,
                     const double* nodeValue, const int* splitVar,
                     double* prediction, int* leafNode, const int* skip,
                     const int* casesOfSet) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  for (int s = 0; s < nSets; ++s) {
    // Status lies in blocks of maxNodes per set, while split points are interleaved by set, hence
    // the two different offsets.
    const JointSplitRule rule{nodeStatus + static_cast<Index>(s) * maxNodes,
                              splitPoint + s, splitVar, nSets};
    const int* skipSet = skip ? skip + static_cast<Index>(s) * nCases : nullptr;
    // Cases past a set's own count are not walked, and their prediction and leafNode entries stay
    // untouched.
    const int cases = casesOfSet ? casesOfSet[s] : nCases;
    for (int c = 0; c < cases; ++c) {
      if (skipSet && skipSet[c] != 0) continue;
      // A case's values for all sets lie side by side. With nVars 3 and nSets 2, case 4 of set 1
      // starts at 4 * 6 + 3 = 27.
      const double* row = xData + c * rowWidth + static_cast<Index>(s) * nVars;
      const int k = leafOf(rule, leftChild, rightChild, row, maxNodes, nVars);
      if (k < 0) return k;
      // Output is interleaved by set: with nSets 2, case 4 of set 1 goes to 9. The leaf number
      // stored below is 1-based, unlike k.
      const Index out = s + static_cast<Index>(nSets) * c;
      prediction[out] = nodeValue[k + static_cast<Index>(s) * maxNodes];
      if (leafNode) leafNode[out] = k + 1;
    }
  }
  return 0;
}

}  // namespace talvo

extern "C" {

void predictRegTree(double* xData, int nCases, int nVars, int* leftChild,
                    int* rightChild, int* nodeStatus, double* prediction,
                    double* splitPoint, double* nodeValue, int* splitVar,
                    void* /*unused11*/, void* /*unused12*/, int /*unused13*/,
                    int* leafNode, int nSets, int maxNodes) {
  talvo::stopIfBad(talvo::checkJointWalk("predictRegTree", nCases, nVars, nSets, maxNodes));
  const int fault = talvo::predictJointTree(xData, nCases, nVars, nSets, maxNodes,
                                            leftChild, rightChild, nodeStatus,
                                            splitPoint, nodeValue, splitVar,
                                            prediction, leafNode);
  // nothing is owned here, so the error of a damaged tree is raised at once
  if (fault) talvo::stopIfBad(talvo::walkFaultMessage("predictRegTree", fault, 0));
}

void permuteOOB(int varIndex, double* xData, int* inBag, int nCases, int nVars,
                int setIndex, int nSets) {
  talvo::stopIfBad(
      talvo::checkShuffle("permuteOOB", varIndex, nCases, nVars, setIndex, nSets));
  talvo::guardedCall([&] {
    struct Scratch {
      int n;
      double* value = nullptr;
      void carve(talvo::Carver& c) { value = c.take<double>(n); }
    } scratch{nCases > 0 ? nCases : 0};
    // The owner must exist before the shuffle, which works in scratch.value; until then that
    // pointer is null.
    talvo::OwnedWorkspace<Scratch> owner(scratch);
    talvo::shuffleOutOfBag(varIndex, xData, inBag, nCases, nVars, setIndex,
                           nSets, scratch.value);
  });
}

}  // extern "C"
