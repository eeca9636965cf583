// Walking a stored joint tree, and shuffling one variable's out-of-bag values.
#include "engine/argument_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "engine/workspace.h"
#include "talvo/entry_points.h"
#include "talvo/types.h"

using talvo::Index;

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
    talvo::OwnedWorkspace<Scratch> owner(scratch);
    talvo::shuffleOutOfBag(varIndex, xData, inBag, nCases, nVars, setIndex,
                           nSets, scratch.value);
  });
}

}  // extern "C"
