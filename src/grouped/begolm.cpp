// Entry points of the grouped joint forest: the joint engine reading, in the
// last data set, one randomly drawn member column of each variable's group.
#include "joint/joint_adapters.h"

using namespace talvo;
using namespace talvo::joint;

namespace {

// The three entry points build their column reader through this helper, so the field order of
// GroupedRows is written once. Mind that nGroupCols comes before the two pointers here, but after
// them in the entry points that take it by value.
GroupedRows groupedRows(int nVars, int nSets, int nGroupCols, int* groupSize,
                        int* groupStart) {
  // The fields are filled by position: two of the ints, or groupSize and groupStart, could be
  // swapped and the code would still compile.
  return GroupedRows{nVars, nSets, nGroupCols, groupSize, groupStart};
}

}  // namespace

extern "C" {

// Searches the single node given by node. The counts come by value, so R's .C, which passes
// pointers only, cannot call this; native callers get it through R_GetCCallable. catCount holds
// its place in the list but is not read.
void Begolm_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                          int nVars, int sampleCap, int* nodeStart,
                          int* nodeEnd, int* splitVar, double* bestGain,
                          double* splitPoint, int* splitEnd, int* noSplit,
                          int nTry, double* nodeSum, int* nodeCount,
                          int* /*catCount*/, int nSets, int* nodeStatus,
                          int maxNodes, int node, double* setWeight,
                          int* groupSize, int* groupStart, int nGroupCols) {
  // A C++ exception must not unwind into a C caller, so the work of each entry point runs inside
  // guardedCall.
  guardedCall([&] {
    searchOwned(treeData(xSample, ySample, caseIndex, nVars, nSets, sampleCap,
                         nTry, setWeight),
                nodeArgs(nodeStart, nodeEnd, nodeSum, nodeCount, nodeStatus,
                         maxNodes, node, splitVar, bestGain, splitPoint,
                         splitEnd, noSplit),
                groupedRows(nVars, nSets, nGroupCols, groupSize, groupStart),
                UniformDraw{nVars});
  });
}

// nodeValue and catCount are unnamed, so nothing is written to them here and a caller must not
// expect node values from this call.
void Begolm_regTree(double* xSample, double* ySample, int nVars, int* setSize,
                    int sampleCap, int* leftChild, int* rightChild,
                    double* splitPoint, double* /*nodeValue*/, int* nodeStatus,
                    int maxNodes, int* treeSize, int terminalSize, int nTry,
                    int* splitVar, int* /*catCount*/, double* purityGain,
                    int* varUsed, int nSets, double* setWeight, int* groupSize,
                    int* groupStart, int nGroupCols) {
  guardedCall([&] {
    // This function has no caseIndex parameter, so nullptr goes where Begolm_findBestSplit passes
    // the caller's index.
    growOwnedTree(treeData(xSample, ySample, nullptr, nVars, nSets, sampleCap,
                           nTry, setWeight),
                  groupedRows(nVars, nSets, nGroupCols, groupSize, groupStart),
                  treeRecord(leftChild, rightChild, splitPoint, nodeStatus,
                             splitVar, treeSize, maxNodes),
                  TreeSettings{setSize, terminalSize, purityGain, varUsed},
                  UniformDraw{nVars});
  });
}

// The parameters follow the joint drivers' 44 in order, then add groupSize and groupStart, 46 in
// all. Even single numbers are pointers, because .C passes nothing else. The unnamed ones must
// stay, as they keep the later positions right.
void Begolm_regRF(double* xData, double* yData, double* setWeight, int* dims,
                  int* setSize, int* sampleCap, int* terminalSize,
                  int* maxNodes, int* nTrees, int* nTry, int* impFlags,
                  int* /*catCount*/, void*, int* traceEvery,
                  int* proximityFlag, int* /*oobProximityFlag*/, void*,
                  double* casePrediction, double* importance,
                  double* caseImportance, void*, double* proximity,
                  int* treeSize, int* nodeStatus, int* leftChild,
                  int* rightChild, double* nodeValue, int* splitVar,
                  double* splitPoint, void*, int* keepFlags,
                  int* withReplacement, int* hasTest, void*, int* nTest,
                  void*, int* hasTestLabels, double* testPrediction,
                  double* testProximity, void*, void*, int* oobCount,
                  int* inBag, int* nSets, int* groupSize, int* groupStart) {
  guardedCall([&] {
    // The macro takes no arguments and finds this function's parameters by name, so renaming one
    // here must be matched there. dims[1] is the number of variables and must agree in both
    // places; dims[2] is the number of group columns.
    runForest(forestArgs(TALVO_JOINT_FOREST_ARGS),
              groupedRows(dims[1], *nSets, dims[2], groupSize, groupStart),
              UniformDraw{dims[1]});
  });
}

}  // extern "C"
