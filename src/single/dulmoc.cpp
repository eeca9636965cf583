// Entry points of the weighted single-data-set forest.
#include "single_forest.h"
#include "single_threads.h"
#include "single_checks.h"
#include "engine/sample_rows.h"
#include "talvo/entry_points.h"

using namespace talvo;
using namespace talvo::single;

namespace talvo {
namespace single {

// rawSums: leave the importance table as passed and skip the final division,
// so that a forest grown in several calls adds the same gains in the same
// order as one call.
void runForest(const SingleForestArgs& a, bool rawSums, int requestedThreads,
               bool inBagCounts, bool withMissing, MissingSide side) {
  const ForestSetup setup(a, requestedThreads, withMissing, side);
  if (*a.traceEvery == 0) *a.traceEvery = setup.nTrees + 1;

  double* ySample = host::transient<double>(setup.sampleSize);
  double* xSample =
      host::transient<double>(static_cast<Index>(setup.sampleSize) * setup.nVars);
  int* inBagFlag = host::transient<int>(setup.nCases);
  int* varUsed = host::transient<int>(setup.nVars);
  int* pool = *a.withReplacement ? nullptr : host::transient<int>(setup.nCases);
  // The sequential search's trees keep carried lists, read off one order of
  // all cases; the threaded search keeps none. The trees' lists take memory
  // only where the call's order keeps some variable or cannot serve, or
  // where variables with missing values need lists of their own.
  const bool lists = setup.threads == 1;
  ForestOrder forest(lists ? setup.nCases : 0, lists ? setup.sampleSize : 0, setup.nVars,
                     1);
  carveTransientUnfilled(forest);
  if (lists)
    buildForestOrder(forest, a.xData, a.yData, setup.nCases, setup.nVars, a.catCount,
                     setup.missing);
  TreeWorkspace work(setup.sampleSize, setup.nVars, setup.maxNodes, setup.weight);
  work.keepsOrder = lists && (forest.treesNeedLists() || setup.missing.any());
  carveTransient(work);
  work.forest = &forest;

  clearDoubles(a.casePrediction, setup.nCases);
  clearInts(a.oobCount, setup.nCases);
  if (!rawSums) clearDoubles(a.importance, a.impFlags[0] ? 2 * setup.nVars : setup.nVars);
  if (a.impFlags[0] && a.impFlags[1])
    clearDoubles(a.caseImportance, static_cast<Index>(setup.nCases) * setup.nVars);
  if (*a.proximityFlag) {
    clearDoubles(a.proximity, static_cast<Index>(setup.nCases) * setup.nCases);
    if (*a.hasTest)
      clearDoubles(a.testProximity,
                   static_cast<Index>(setup.nCases + *a.nTest) * *a.nTest);
  }
  if (*a.hasTestLabels) clearDoubles(a.testPrediction, *a.nTest);
  double* purityGain = a.importance + (a.impFlags[0] ? setup.nVars : 0);

  if (*a.traceEvery <= setup.nTrees) printTraceHeader(*a.hasTest != 0);

  const SampleData data = setup.sampleData(xSample, ySample, work.caseIndex);
  const SingleLayout layout{setup.nVars};
  const SampleBuffers buf{ySample, inBagFlag, varUsed, pool, inBagCounts};
  if (setup.threads > 1) {
    BatchMemory memory = setup.batchMemory();
    carveTransient(memory);
    int* drawn = host::transient<int>(setup.sampleSize);
    const host::RandomState random;
    // Started after every allocation by R and the fetch of the random state,
    // and joined before the state is handed back: nothing that can raise an
    // R error happens while the workers exist.
    WorkerPool workers(setup.threads);
    StreamUniforms stream;
    BatchSearcher searcher(data, work, memory, workers);
    DeferredRows<SingleLayout> copier{
        layout, a.xData, xSample, 1, setup.sampleSize, &setup.sampleSize, drawn, workers};
    for (int t = 0; t < setup.nTrees; ++t)
      growTreeAt(a, t, data, purityGain, work, searcher, copier, buf, stream);
  } else {
    const host::RandomState random;
    StreamUniforms stream;
    StreamSearcher<> searcher(data, work, stream);
    DirectRows<SingleLayout> rows{layout, a.xData, xSample};
    ChainedRows<DirectRows<SingleLayout>> copier{rows, forest};
    for (int t = 0; t < setup.nTrees; ++t)
      growTreeAt(a, t, data, purityGain, work, searcher, copier, buf, stream);
  }
  if (!rawSums)
    for (int v = 0; v < setup.nVars; ++v) purityGain[v] /= setup.nTrees;
}

}  // namespace single
}  // namespace talvo

extern "C" {

void Dulmoc_findBestSplit(double* xSample, int* caseIndex, double* ySample,
                          int nVars, int sampleSize, int nodeStart,
                          int nodeEnd, int* splitVar, double* bestGain,
                          double* splitPoint, int* splitEnd, int* noSplit,
                          int nTry, double nodeSum, int nodeCount,
                          int* catCount, double* varWeight) {
  guardedCall([&] {
    SearchScratch scratch(sampleSize, nVars, varWeight);
    OwnedWorkspace<SearchScratch> owner(scratch);
    const SampleData data{xSample, ySample, caseIndex, nVars,
                          sampleSize, nTry, catCount};
    findBestSplit(data, nodeStart, nodeEnd, nodeSum, nodeCount,
                  SearchResult{splitVar, bestGain, splitPoint, splitEnd, noSplit},
                  scratch);
  });
}

void Dulmoc_regTree(double* xSample, double* ySample, int nVars,
                    int sampleSize, int* leftChild, int* rightChild,
                    double* splitPoint, double* nodeMean, int* nodeStatus,
                    int maxNodes, int* treeSize, int terminalSize, int nTry,
                    int* splitVar, int* catCount, double* purityGain,
                    int* varUsed, double* varWeight) {
  guardedCall([&] {
    TreeWorkspace work(sampleSize, nVars, maxNodes, varWeight);
    OwnedWorkspace<TreeWorkspace> owner(work);
    const SampleData data{xSample, ySample, work.caseIndex, nVars,
                          sampleSize, nTry, catCount};
    const TreeRecord rec{leftChild,  rightChild, splitPoint, nodeMean,
                         nodeStatus, splitVar,   treeSize,   maxNodes};
    growTree(data, rec, terminalSize, purityGain, varUsed, work);
  });
}

void Dulmoc_regRF(TALVO_PARAMS(TALVO_SINGLE_FOREST_ARGS)) {
  const SingleForestArgs args{TALVO_ARG_NAMES(TALVO_SINGLE_FOREST_ARGS)};
  stopIfBad(checkSingleForest("Dulmoc_regRF", args));
  guardedCall([&] { runForest(args, false); });
}

}  // extern "C"
