// The joint forest driver, shared by the three joint methods, and the
// exported grower and search on workspace of their own. Each method's entry
// points hand their arguments over by name (JointForestArgs and its kin) with
// the method's Rows and Draw policies.
#ifndef TALVO_JOINT_FOREST_H
#define TALVO_JOINT_FOREST_H

#include "joint_threads.h"
#include "engine/sample_rows.h"
#include "engine/driver_args.h"
#include "engine/driver_common.h"
#include "engine/strata.h"

namespace talvo {
namespace joint {

// The positions of the public drivers' argument lists, by name.
struct JointForestArgs {
  TALVO_ARG_FIELDS(TALVO_JOINT_FOREST_ARGS)
};
struct JointSearchArgs {
  TALVO_ARG_FIELDS(TALVO_JOINT_SEARCH_ARGS)
};
struct JointTreeArgs {
  TALVO_ARG_FIELDS(TALVO_JOINT_TREE_ARGS)
};

// What the package's own R interface asks for beyond the drivers' outputs.
struct JointExtras {
  bool fillNodeValue = false;   // copy each node's mean into nodeValue
  int* inBagCount = nullptr;    // per tree, data set and case: times drawn
  // Leave the importance table as passed and add the raw gains to it, without
  // the final division: a forest grown in several calls then adds exactly the
  // same gains in the same order as one call.
  bool rawSums = false;
  // Threads that search the nodes of a tree; 1 runs the sequential search.
  // The forest is the same for every number.
  int threads = 1;
  // Cases drawn per data set and tree (each at most the set's size); null
  // draws as many as the set has. Without replacement the draw is the first
  // sampleSize[s] steps of the same shuffle, so a full-size sample takes the
  // same uniforms as the drivers.
  const int* sampleSize = nullptr;
  // xData may hold missing values (NaN), which the trees grow through,
  // sending them to a side as this says.
  bool withMissing = false;
  MissingSide missingSide = MissingSide::ByKind;
  // leftChild, rightChild and splitVar hold maxNodes cells per tree instead
  // of the drivers' nSets * maxNodes (of which only the first maxNodes are
  // used).
  bool shapeSlices = false;
  // Per data set, the strata its sample is drawn from (see strata.h), or
  // null: the plain draw. With replacement the strata's draws take the
  // shared uniforms by sample position, as the plain draw does.
  const Strata* strata = nullptr;
};

// The buffers of one tree's bootstrap sample besides the working matrices.
struct SampleBuffers {
  double* ySample;
  double* sharedUniform;
  int* inBagFlag;
  int* drawList;
  int* varUsed;
};

template <class Draw, class Rows, class Searcher, class Copier, class Uniforms>
void growTreeAt(const JointForestArgs& a, int t, const Rows& rows,
                const TreeData& data, const TreeSettings& cfg,
                TreeWorkspace<Draw>& work, Searcher& searcher, Copier& copier,
                const JointExtras& extra, const SampleBuffers& buf,
                Uniforms& uniforms);

// The call's order of all cases of xData (rows of rows.rowWidth() values,
// nCases of them) and yData, data set s holding setSize[s] cases, in the
// forest's place for it: the keys of data sets whose values are fixed that
// the probe keeps sorted, the others without a list. Left unusable when the
// tests or the benchmark ask for the kernel alone or for R's sort, or where
// a value is NaN while some key is kept, other than one of a key known to
// have missing values (missing), which keeps no list here (each tree sorts
// its observed cases at its root, see startTreeOrder).
template <class Rows>
void buildForestOrder(ForestOrder& forest, const Rows& rows,
                      const double* xData, const double* yData, int nVars,
                      const int* setSize, MissingKeys missing = {}) {
  const int nSets = forest.nSets;
  const Index width = rows.rowWidth();
  forest.usable = false;
  for (int s = 0; s < nSets; ++s) forest.cases[s] = setSize[s];
  if (!CarriedOrder::listsWanted()) return;
  const auto valueOf = [xData, width, &rows](int s, int v) {
    const Index at = rows.setOffset(s) + v;
    return [xData, width, at](Index c) { return xData[c * width + at]; };
  };
  const auto responseOf = [yData, nSets](int s) {
    return [yData, s, nSets](Index c) { return yData[s + c * nSets]; };
  };
  for (int v = 0; v < nVars; ++v)
    for (int s = 0; s < nSets; ++s)
      forest.keep(v * nSets + s,
                  rows.fixedValues(s) && !missing.of(v * nSets + s) &&
                      !probeRejects(valueOf(s, v), responseOf(s), setSize[s]));
  // Nothing kept: no list to build, and none that a NaN could spoil.
  if (forest.keptKeys == 0) return forest.finish(false);
  bool sawNaN = false;
  for (int s = 0; s < nSets; ++s) {
    const Index offset = rows.setOffset(s);
    for (Index c = 0; c < setSize[s]; ++c)
      for (Index j = 0; j < rows.setWidth(s); ++j) {
        const double v = xData[c * width + offset + j];
        sawNaN |= v != v && !(rows.fixedValues(s) && missing.of(j * nSets + s));
      }
  }
  if (sawNaN) return forest.finish(true);
  forest.obtainLists();
  for (int s = 0; s < nSets; ++s) {
    for (int v = 0; v < nVars; ++v) {
      const int key = v * nSets + s;
      if (forest.keyOrder[key] != KeyOrder::Listed) continue;
      const auto x = valueOf(s, v);
      double* column = forest.column(key);
      for (Index c = 0; c < setSize[s]; ++c) column[c] = x(c);
      forest.keyOrder[key] = buildKeyOrder(column, responseOf(s), setSize[s],
                                           forest.list(key), forest.sort, forest.ids);
    }
  }
  forest.finish(false);
}

// What a joint forest call reads once from its arguments and obtains for all
// its trees, shared by the growth on R's stream (runForest) and the one with
// a stream per tree (joint_streams.cpp).
struct ForestSetup {
  const JointForestArgs& a;
  int nCases, nVars, nSets, nTrees, sampleCap, maxNodes;
  Index tableSize;  // one importance table: nVars per data set
  int threads;      // of the call, at least 1
  const int* drawSize;  // cases drawn per data set and tree
  // The keys with a missing value, where xData may hold missing values.
  MissingKeys missing;

  template <class Rows>
  ForestSetup(const JointForestArgs& args, const Rows& rows, const JointExtras& extra)
      : a(args), nCases(args.dims[0]), nVars(args.dims[1]), nSets(*args.nSets),
        nTrees(*args.nTrees), sampleCap(*args.sampleCap), maxNodes(*args.maxNodes),
        tableSize(static_cast<Index>(nVars) * nSets),
        threads(usableThreads(extra.threads)),
        drawSize(extra.sampleSize ? extra.sampleSize : args.setSize),
        missing(extra.withMissing ? findMissingKeys(rows, args.xData, nCases)
                                  : MissingKeys{}) {
    missing.side = extra.missingSide;
  }

  // What a tree reads: its sample's rows in x (the copied sample, or the
  // caller's data where rowCase is given) and their responses in ySample.
  TreeData treeData(const double* x, const double* ySample, int* caseIndex,
                    const int* rowCase = nullptr, int nClasses = 0) const {
    return TreeData{x,         ySample,  caseIndex, nVars,
                    nSets,     sampleCap, *a.nTry,  a.setWeight,
                    rowCase,   nClasses, missing};
  }
  TreeSettings settings(double* gain, int* varUsed) const {
    return TreeSettings{drawSize, *a.terminalSize, gain, varUsed};
  }
  // The threaded search's memory, to be carved by the caller.
  template <class Draw, class Rows>
  BatchMemory<Draw> batchMemory(const Rows& rows, const Draw& draw) const {
    return BatchMemory<Draw>(sampleCap, nSets, *a.nTry, threads, maxNodes,
                             rows.memberDraws(true, sampleCap), draw);
  }
};

template <class Draw, class Rows>
void runForest(const JointForestArgs& a, const Rows& rows, const Draw& draw,
               const JointExtras& extra = JointExtras()) {
  const ForestSetup setup(a, rows, extra);

  if (*a.traceEvery == 0) *a.traceEvery = setup.nTrees + 1;

  const Index width = rows.rowWidth();
  double* xSample = host::transient<double>(static_cast<Index>(setup.sampleCap) * width);
  double* ySample =
      host::transient<double>(static_cast<Index>(setup.sampleCap) * setup.nSets);
  double* sharedUniform = host::transient<double>(setup.sampleCap);
  int* inBagFlag = host::transient<int>(setup.nCases);
  int* drawList = host::transient<int>(setup.nCases);
  int* varUsed = host::transient<int>(setup.nVars);
  // The sequential search's trees keep carried lists, read off one order of
  // all cases; the threaded search keeps none. The trees' lists take memory
  // only where the call's order keeps some key or cannot serve, or where
  // keys with missing values need lists of their own.
  const bool lists = setup.threads == 1;
  ForestOrder forest(lists ? setup.nCases : 0, lists ? setup.sampleCap : 0,
                     setup.nVars * setup.nSets, setup.nSets);
  carveTransientUnfilled(forest);
  if (lists)
    buildForestOrder(forest, rows, a.xData, a.yData, setup.nVars, a.setSize,
                     setup.missing);
  TreeWorkspace<Draw> work(setup.sampleCap, setup.nSets, setup.maxNodes, draw);
  work.keepsOrder = lists && (forest.treesNeedLists() || setup.missing.any());
  carveTransient(work);
  work.forest = &forest;

  clearDoubles(a.casePrediction, static_cast<Index>(setup.nSets) * setup.nCases);
  clearInts(a.oobCount, setup.nCases);
  if (*a.proximityFlag) {
    clearDoubles(a.proximity, static_cast<Index>(setup.nCases) * setup.nCases);
    if (*a.hasTest)
      clearDoubles(a.testProximity,
                   static_cast<Index>(setup.nCases + *a.nTest) * *a.nTest);
  }
  if (!extra.rawSums)
    clearDoubles(a.importance, a.impFlags[0] ? 2 * setup.tableSize : setup.tableSize);
  if (a.impFlags[0] && a.impFlags[1])
    clearDoubles(a.caseImportance, static_cast<Index>(setup.nCases) * setup.tableSize);
  if (*a.hasTestLabels) clearDoubles(a.testPrediction, *a.nTest);
  double* purityGain = a.importance + (a.impFlags[0] ? setup.tableSize : 0);

  if (*a.traceEvery <= setup.nTrees) printTraceHeader(*a.hasTest != 0);

  const TreeData data = setup.treeData(xSample, ySample, work.caseIndex);
  const TreeSettings cfg = setup.settings(purityGain, varUsed);
  const SampleBuffers buf{ySample, sharedUniform, inBagFlag, drawList, varUsed};
  if (setup.threads > 1) {
    BatchMemory<Draw> memory = setup.batchMemory(rows, draw);
    carveTransient(memory);
    int* drawn = host::transient<int>(static_cast<Index>(setup.sampleCap) * setup.nSets);
    const host::RandomState random;
    // Started after every allocation by R and the fetch of the random state,
    // and joined before the state is handed back: nothing that can raise an
    // R error happens while the workers exist.
    WorkerPool pool(setup.threads);
    StreamUniforms stream;
    BatchSearcher<Draw, Rows> searcher(data, rows, work, memory, pool);
    DeferredRows<Rows> copier{rows,      a.xData,   xSample, setup.nSets,
                              setup.sampleCap, setup.drawSize,  drawn,   pool};
    for (int t = 0; t < setup.nTrees; ++t)
      growTreeAt(a, t, rows, data, cfg, work, searcher, copier, extra, buf,
                 stream);
  } else {
    const host::RandomState random;
    StreamUniforms stream;
    StreamSearcher<Draw, Rows> searcher(data, rows, work, stream);
    DirectRows<Rows> sampleRows{rows, a.xData, xSample};
    ChainedRows<DirectRows<Rows>> copier{sampleRows, forest};
    for (int t = 0; t < setup.nTrees; ++t)
      growTreeAt(a, t, rows, data, cfg, work, searcher, copier, extra, buf,
                 stream);
  }
  if (!extra.rawSums)
    for (Index i = 0; i < setup.tableSize; ++i) purityGain[i] /= setup.nTrees;
}

// Tree t: its bootstrap samples, their copies and its growth, with every
// uniform taken from uniforms. The tree owns the slices of the tree vectors,
// the in-bag flags and the bootstrap counts numbered t; the buffers, the
// workspace and the importance table in cfg are those of the thread that
// grows it.
template <class Draw, class Rows, class Searcher, class Copier, class Uniforms>
void growTreeAt(const JointForestArgs& a, int t, const Rows& rows,
                const TreeData& data, const TreeSettings& cfg,
                TreeWorkspace<Draw>& work, Searcher& searcher, Copier& copier,
                const JointExtras& extra, const SampleBuffers& buf,
                Uniforms& uniforms) {
  const int nCases = a.dims[0];
  const int nVars = a.dims[1];
  const int nSets = *a.nSets;
  const int sampleCap = *a.sampleCap;
  const int maxNodes = *a.maxNodes;
  const Index sliceSize = static_cast<Index>(nSets) * maxNodes;
  int* inBagFlag = buf.inBagFlag;
  int* drawList = buf.drawList;
  const Index offset = a.keepFlags[0] ? t * sliceSize : 0;
  clearInts(inBagFlag, nCases);
  clearInts(buf.varUsed, nVars);
  for (int i = 0; i < sampleCap; ++i) buf.sharedUniform[i] = uniforms();
  int* counts = extra.inBagCount
                    ? extra.inBagCount + static_cast<Index>(t) * nSets * nCases
                    : nullptr;
  const Strata noStrata;
  for (int s = 0; s < nSets; ++s) {
    const int size = a.setSize[s];
    const int drawn = extra.sampleSize ? extra.sampleSize[s] : size;
    const Strata& strata = extra.strata ? extra.strata[s] : noStrata;
    const bool stratified = strata.count > 0;
    if (!*a.withReplacement && stratified) startStrataPool(strata, drawList);
    else if (!*a.withReplacement)
      for (int i = 0; i < size; ++i) drawList[i] = i;
    StratumWalk walk(strata);
    for (int k = 0; k < drawn; ++k) {
      int c;
      if (stratified) {
        const double u = *a.withReplacement ? buf.sharedUniform[k] : uniforms();
        c = drawFromStratum(strata, walk.stratum(), walk.draw(), u,
                            *a.withReplacement ? nullptr : drawList);
        walk.next();
      } else if (*a.withReplacement) {
        c = static_cast<int>(size * buf.sharedUniform[k]);
      } else {
        const double u = uniforms();
        const int i = static_cast<int>(u * (size - k));
        c = drawList[i];
        drawList[i] = drawList[size - 1 - k];
        drawList[size - 1 - k] = c;
      }
      inBagFlag[c] = 1;
      if (counts) ++counts[static_cast<Index>(s) * nCases + c];
      buf.ySample[s + static_cast<Index>(k) * nSets] =
          a.yData[s + static_cast<Index>(c) * nSets];
      copier.row(s, k, c);
    }
  }
  copier.flush();
  if (a.keepFlags[1]) {
    int* out = a.inBag + static_cast<Index>(t) * nCases;
    for (int c = 0; c < nCases; ++c) out[c] = inBagFlag[c];
  }
  const Index shape =
      extra.shapeSlices && a.keepFlags[0] ? static_cast<Index>(t) * maxNodes : offset;
  const TreeRecord rec{a.leftChild + shape,   a.rightChild + shape,
                       a.splitPoint + offset, a.nodeStatus + offset,
                       a.splitVar + shape,    a.treeSize + t,
                       maxNodes};
  growTree(data, rows, rec, cfg, work, searcher);
  if (extra.fillNodeValue) {
    double* out = a.nodeValue + offset;
    for (Index i = 0; i < sliceSize; ++i)
      out[i] = rec.nodeStatus[i] == StatusAbsent ? 0.0 : work.nodeMean[i];
  }
}

// The exported grower and search of a joint method, on workspace of their own.
template <class Draw, class Rows>
void growOwnedTree(const JointTreeArgs& a, const Rows& rows, const Draw& draw) {
  TreeWorkspace<Draw> work(a.sampleCap, a.nSets, a.maxNodes, draw);
  OwnedWorkspace<TreeWorkspace<Draw>> owner(work);
  const TreeData data{a.xSample, a.ySample, work.caseIndex, a.nVars,
                      a.nSets,   a.sampleCap, a.nTry,       a.setWeight};
  const TreeRecord rec{a.leftChild, a.rightChild, a.splitPoint, a.nodeStatus,
                       a.splitVar,  a.treeSize,   a.maxNodes};
  const TreeSettings cfg{a.setSize, a.terminalSize, a.purityGain, a.varUsed};
  growTree(data, rows, rec, cfg, work);
}

template <class Draw, class Rows>
void searchOwned(const JointSearchArgs& a, const Rows& rows, const Draw& draw) {
  SearchScratch<Draw> scratch(a.sampleCap, a.nSets, draw);
  OwnedWorkspace<SearchScratch<Draw>> owner(scratch);
  const TreeData data{a.xSample, a.ySample, a.caseIndex, a.nVars,
                      a.nSets,   a.sampleCap, a.nTry,    a.setWeight};
  const NodeArgs node{a.nodeStart,  a.nodeEnd,  a.nodeSum,    a.nodeCount,
                      a.nodeStatus, a.maxNodes, a.node,       a.splitVar,
                      a.bestGain,   a.splitPoint, a.splitEnd, a.noSplit};
  findBestSplit(data, node, rows, scratch);
}

}  // namespace joint
}  // namespace talvo

#endif
