// The set-up of a single-data-set forest call and one tree of it: its
// bootstrap sample, the copy of the sampled rows and its growth. Shared by
// the driver that grows the trees one after another on R's stream
// (runForest) and by the one that grows them on worker threads, each tree
// from a stream of its own (single_streams.cpp).
#ifndef TALVO_SINGLE_FOREST_H
#define TALVO_SINGLE_FOREST_H

#include "single_threads.h"
#include "single_tree.h"
#include "engine/driver_common.h"
#include "engine/missing_values.h"
#include "engine/strata.h"

namespace talvo {
namespace single {

// Rows of nVars values, one data set.
struct SingleLayout {
  Index nVars;
  Index rowWidth() const { return nVars; }
  Index setOffset(int) const { return 0; }
  Index setWidth(int) const { return nVars; }
};

// What a forest call reads once from its arguments and obtains for all its
// trees, in R's transient memory: the counts, the threads, the variables'
// weights (a copy the search may read on every thread) and, where xData
// may hold missing values, the variables that have one.
struct ForestSetup {
  const SingleForestArgs& a;
  int nCases, nVars, nTrees, sampleSize, maxNodes;
  int threads;  // of the call, at least 1
  double* weight;
  MissingKeys missing;

  ForestSetup(const SingleForestArgs& args, int requestedThreads, bool withMissing,
              MissingSide side = MissingSide::ByKind)
      : a(args), nCases(args.dims[0]), nVars(args.dims[1]), nTrees(*args.nTrees),
        sampleSize(*args.sampleSize), maxNodes(*args.maxNodes),
        threads(usableThreads(requestedThreads)),
        weight(host::transient<double>(nVars)) {
    for (int v = 0; v < nVars; ++v) weight[v] = a.varWeight[v];
    missing = withMissing ? findMissingVariables(a.xData, nVars, nCases) : MissingKeys{};
    missing.side = side;
  }

  // What a tree reads: its sample's rows in x (the copied sample, or the
  // caller's data where rowCase is given) and their responses in ySample.
  SampleData sampleData(const double* x, const double* ySample, int* caseIndex,
                        const int* rowCase = nullptr, int nClasses = 0) const {
    return SampleData{x,          ySample, caseIndex, nVars,    sampleSize,
                      *a.nTry,    a.catCount, rowCase, nClasses, missing};
  }
  // The threaded search's memory, to be carved by the caller.
  BatchMemory batchMemory() const {
    return BatchMemory(sampleSize, nVars, *a.nTry, threads, maxNodes);
  }
};

// The buffers of one tree's bootstrap sample besides the working matrix;
// pool is null when drawing with replacement. With countDraws the in-bag
// flags count how often each case was drawn. Where strata are given (and
// have some), the sample is drawn stratum by stratum (see strata.h).
struct SampleBuffers {
  double* ySample;
  int* inBagFlag;
  int* varUsed;
  int* pool;
  bool countDraws;
  const Strata* strata = nullptr;
};

// Tree t, with every uniform taken from uniforms. The tree owns the slices
// of the tree vectors and the in-bag flags numbered t; the buffers, the
// workspace and purityGain are those of the thread that grows it.
template <class Searcher, class Copier, class Uniforms>
void growTreeAt(const SingleForestArgs& a, int t, const SampleData& data,
                double* purityGain, TreeWorkspace& work, Searcher& searcher,
                Copier& copier, const SampleBuffers& buf, Uniforms& uniforms) {
  const int nCases = a.dims[0];
  const int nVars = a.dims[1];
  const int sampleSize = *a.sampleSize;
  const int maxNodes = *a.maxNodes;
  int* pool = buf.pool;
  const Index offset = a.keepFlags[0] ? static_cast<Index>(t) * maxNodes : 0;
  clearInts(buf.inBagFlag, nCases);
  clearInts(buf.varUsed, nVars);
  const Strata noStrata;
  const Strata& strata = buf.strata ? *buf.strata : noStrata;
  const bool stratified = strata.count > 0;
  if (pool && stratified) startStrataPool(strata, pool);
  else if (pool)
    for (int c = 0; c < nCases; ++c) pool[c] = c;
  StratumWalk walk(strata);
  for (int j = 0; j < sampleSize; ++j) {
    const double u = uniforms();
    int c;
    if (stratified) {
      c = drawFromStratum(strata, walk.stratum(), walk.draw(), u, pool);
      walk.next();
    } else if (pool) {
      const int k = static_cast<int>(u * (nCases - j));
      c = pool[k];
      pool[k] = pool[nCases - 1 - j];
      pool[nCases - 1 - j] = c;
    } else {
      c = static_cast<int>(u * nCases);
    }
    buf.ySample[j] = a.yData[c];
    if (buf.countDraws) ++buf.inBagFlag[c]; else buf.inBagFlag[c] = 1;
    copier.row(0, j, c);
  }
  copier.flush();
  if (a.keepFlags[1]) {
    int* out = a.inBag + static_cast<Index>(t) * nCases;
    for (int c = 0; c < nCases; ++c) out[c] = buf.inBagFlag[c];
  }
  const TreeRecord rec{a.leftChild + offset, a.rightChild + offset,
                       a.splitPoint + offset, a.nodeMean + offset,
                       a.nodeStatus + offset, a.splitVar + offset,
                       a.treeSize + t,        maxNodes};
  growTree(data, rec, *a.terminalSize, purityGain, buf.varUsed, work, searcher);
}

}  // namespace single
}  // namespace talvo

#endif
