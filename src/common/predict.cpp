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

namespace {

// Walks the rows c < cases (row c at firstRow + c*rowStride) that skip does
// not mark, LeafBlock at a time side by side, and hands over each one's leaf
// in case order: take(c, leaf). Returns 0, or the fault that the walk of one
// case after another meets first, with the cases before it handed over, as
// that walk would.
template <class Rule, class Take>
int walkUnskipped(const Rule& rule, const int* leftChild, const int* rightChild,
                  const double* firstRow, Index rowStride, int cases,
                  const int* skip, int maxNodes, int nVars, Take take) {
  int list[LeafBlock];
  int leaf[LeafBlock];
  int c = 0;
  while (c < cases) {
    int count = 0;
    for (; c < cases && count < LeafBlock; ++c)
      if (!(skip && skip[c] != 0)) list[count++] = c;
    if (leavesOfCases(rule, leftChild, rightChild, firstRow, rowStride, list, count,
                      maxNodes, nVars, leaf) < 0) {
      // a damaged tree: the block again one case after another, for the
      // fault in case order
      for (int i = 0; i < count; ++i) {
        const int k = leafOf(rule, leftChild, rightChild,
                             firstRow + static_cast<Index>(list[i]) * rowStride,
                             maxNodes, nVars);
        if (k < 0) return k;
        take(list[i], k);
      }
      continue;
    }
    for (int i = 0; i < count; ++i) take(list[i], leaf[i]);
  }
  return 0;
}

}  // namespace

int predictSingleTree(const SingleSplitRule& rule, const int* leftChild,
                      const int* rightChild, const double* nodeMean,
                      const double* xData, int nCases, int nVars, int maxNodes,
                      double* prediction, const int* skip) {
  return walkUnskipped(rule, leftChild, rightChild, xData, nVars, nCases, skip,
                       maxNodes, nVars,
                       [&](int c, int k) { prediction[c] = nodeMean[k]; });
}

int predictJointTree(const double* xData, int nCases, int nVars, int nSets,
                     int maxNodes, const int* leftChild, const int* rightChild,
                     const int* nodeStatus, const double* splitPoint,
                     const double* nodeValue, const int* splitVar,
                     double* prediction, int* leafNode, const int* skip,
                     const int* casesOfSet) {
  const Index rowWidth = static_cast<Index>(nVars) * nSets;
  for (int s = 0; s < nSets; ++s) {
    const JointSplitRule rule{nodeStatus + static_cast<Index>(s) * maxNodes,
                              splitPoint + s, splitVar, nSets};
    const int* skipSet = skip ? skip + static_cast<Index>(s) * nCases : nullptr;
    const int cases = casesOfSet ? casesOfSet[s] : nCases;
    const double* value = nodeValue + static_cast<Index>(s) * maxNodes;
    const int fault = walkUnskipped(
        rule, leftChild, rightChild, xData + static_cast<Index>(s) * nVars, rowWidth,
        cases, skipSet, maxNodes, nVars, [&](int c, int k) {
          const Index out = s + static_cast<Index>(nSets) * c;
          prediction[out] = value[k];
          if (leafNode) leafNode[out] = k + 1;
        });
    if (fault) return fault;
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
