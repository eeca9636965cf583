// Out-of-bag permutation importance for stored forests. One call handles a
// run of trees so that R can show progress and honour an interrupt between
// runs; the running sums come back in and go out again, and R divides them
// once at the end. Each tree is handled as oob_increases.h says, drawing
// from R's stream. Each tree's own increases also go to a per-tree table, so
// that R can tell how much the importance varies from tree to tree; a tree
// without out-of-bag cases in a data set gets NaN there.
#include "interface_entry_points.h"

#include "engine/argument_checks.h"
#include "engine/host.h"
#include "oob_increases.h"
#include "talvo/types.h"

using namespace talvo;

namespace {

// The scratch of one call in R's transient memory, work a copy of xData.
ShuffleScratch transientScratch(const double* xData, Index total, int nCases) {
  ShuffleScratch sc{host::transient<double>(total),
                    host::transient<double>(nCases),
                    host::transient<int>(nCases),
                    CaseList{host::transient<int>(nCases)}};
  for (Index i = 0; i < total; ++i) sc.work[i] = xData[i];
  return sc;
}

// The error of the first damaged tree, raised once the body has released
// everything it holds.
void raiseWalkFault(const WalkOutcome& outcome, const char* routine) {
  if (outcome.fault) stopIfBad(walkFaultMessage(routine, outcome.fault, outcome.tree));
}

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
    ShuffleScratch sc = transientScratch(xData, total, nCases);
    const Index slice = static_cast<Index>(nSets) * maxNodes;
    const host::RandomState random;
    double (*fromR)() = host::uniform;
    for (int t = 0; t < nTrees && !outcome.fault; ++t) {
      const Index o = t * slice;
      jointTreeIncreases(xData, yData, nCases, nVars, nSets, maxNodes, setSize,
                         leftChild + o, rightChild + o, nodeStatus + o,
                         splitPoint + o, nodeValue + o, splitVar + o,
                         inBagCount + static_cast<Index>(t) * nSets * nCases, t,
                         sc, increase,
                         treeIncrease + static_cast<Index>(t) * nSets * nVars,
                         treesUsed, outcome, fromR);
    }
  });
  raiseWalkFault(outcome, "Iface_oobImportanceJoint");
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
    ShuffleScratch sc =
        transientScratch(xData, static_cast<Index>(nCases) * nVars, nCases);
    const host::RandomState random;
    double (*fromR)() = host::uniform;
    for (int t = 0; t < nTrees && !outcome.fault; ++t) {
      const Index o = static_cast<Index>(t) * maxNodes;
      singleTreeIncreases(xData, yData, nCases, nVars, maxNodes, catCount,
                          leftChild + o, rightChild + o, nodeStatus + o,
                          splitPoint + o, nodeMean + o, splitVar + o,
                          inBag + static_cast<Index>(t) * nCases, t, sc,
                          increase, treeIncrease + static_cast<Index>(t) * nVars,
                          treesUsed, outcome, fromR);
    }
  });
  raiseWalkFault(outcome, "Iface_oobImportanceSingle");
}

}  // extern "C"
