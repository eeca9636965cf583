// The single-data-set forest with a random stream per tree. Tree t draws every
// uniform from its own L'Ecuyer-CMRG stream, so it is exactly the tree that
// the public driver grows as a one-tree forest from that state, and the
// forest is the same for every number of threads: whole trees are grown side
// by side on worker threads, each with its own workspace, and the importance
// table is summed on the thread of the call in tree order.
//
// Each tree's predictions for its out-of-bag training cases (none for a class
// forest, which passes no prediction; for the others, cases in bag are
// left at zero, and R masks them out) and, on request, its permutation
// importance are made by the thread that grew it, right after growing it,
// into the tree's own slices. The shuffles draw from the tree's stream where
// its growth ended, as R's generator would from that state; the stream
// handed back is the state after growth.
//
// Every allocation happens before the workers start: R's memory first, then
// the threads' kits in memory of the call's own (HeapBlock), which R's
// garbage collector never sees. The workers touch nothing of R's state: of
// R's services they use only the sort and host::larger, which read and write
// their arguments alone (see worker_pool.h).
#include "single_streams.h"

#include "engine/sample_rows.h"
#include "engine/tree_rounds.h"
#include "engine/tree_walk.h"
#include "single_forest.h"
#include "single_threads.h"

namespace talvo {
namespace single {
namespace {

// What one thread needs to grow whole single-data-set trees.
struct SingleTreeKit {
  int sampleSize;
  int nCases;
  int nVars;
  bool withReplacement;
  TreeWorkspace work;
  int* rowCase = nullptr;  // the case of each sample position (see CaseRows)
  double* gain = nullptr;  // the tree's importance table while it grows
  SampleBuffers buf{};

  SingleTreeKit(int size, int cases, int vars, int maxNodes, bool replace,
                const double* weight)
      : sampleSize(size), nCases(cases), nVars(vars), withReplacement(replace),
        work(size, vars, maxNodes, weight) {}
  void carve(Carver& c) {
    rowCase = c.take<int>(sampleSize);
    buf.ySample = c.take<double>(sampleSize);
    buf.inBagFlag = c.take<int>(nCases);
    buf.varUsed = c.take<int>(nVars);
    buf.pool = withReplacement ? nullptr : c.take<int>(nCases);
    gain = c.take<double>(nVars);
    work.carve(c);
  }
};

void growSingleStreams(const SingleForestArgs& a, int requestedThreads,
                       bool inBagCounts, int* streams, double* treeGain,
                       double* prediction, const PermutationOut& perm,
                       int nClasses, const Strata* strata, TreeListener* grown,
                       MissingSide side) {
  const ForestSetup setup(a, requestedThreads, true, side);
  const int sideBySide = treesSideBySide(setup.nTrees, setup.threads);
  const int kitCount = setup.threads > 1 && sideBySide > 0 ? setup.threads : 1;

  // R's memory first (the set-up's too): a failure there raises R's error
  // before this frame owns anything
  const bool shared = sideBySide < setup.nTrees;
  BatchMemory memory = setup.batchMemory();
  if (shared) carveTransient(memory);
  int* walkFault = host::transient<int>(setup.nTrees);
  clearDoubles(treeGain, static_cast<Index>(setup.nTrees) * setup.nVars);
  ThreadKits<SingleTreeKit> kits(kitCount, [&] {
    SingleTreeKit k(setup.sampleSize, setup.nCases, setup.nVars, setup.maxNodes,
                    *a.withReplacement != 0, setup.weight);
    k.buf.countDraws = inBagCounts;
    k.buf.strata = strata;
    return k;
  });
  ThreadKits<ShuffleKit> shuffles =
      shuffleKits(perm.wanted, kitCount, a.xData,
                  static_cast<Index>(setup.nCases) * setup.nVars, setup.nCases);

  auto dataOf = [&](SingleTreeKit& k) {
    // the trees read their sample's rows in the caller's data
    return setup.sampleData(a.xData, k.buf.ySample, k.work.caseIndex, k.rowCase,
                            nClasses);
  };
  auto gainOf = [&](int t) { return treeGain + static_cast<Index>(t) * setup.nVars; };
  auto predictTree = [&](int t) {
    if (!prediction) return;  // a class forest: see grow_call.cpp
    const Index o = static_cast<Index>(t) * setup.maxNodes;
    const SingleSplitRule rule{a.nodeStatus + o, a.splitPoint + o,
                               a.splitVar + o, a.catCount};
    walkFault[t] = predictSingleTree(
        rule, a.leftChild + o, a.rightChild + o, a.nodeMean + o, a.xData, setup.nCases,
        setup.nVars, setup.maxNodes, prediction + static_cast<Index>(t) * setup.nCases,
        a.keepFlags[1] ? a.inBag + static_cast<Index>(t) * setup.nCases : nullptr);
  };
  auto permuteTree = [&](int t, int kit, const LecuyerUniforms& grown) {
    if (!perm.wanted || walkFault[t]) return;
    const Index o = static_cast<Index>(t) * setup.maxNodes;
    LecuyerUniforms draws = grown;
    WalkOutcome outcome;
    singleTreeIncreases(
        a.xData, a.yData, setup.nCases, setup.nVars, setup.maxNodes, a.catCount,
        a.leftChild + o, a.rightChild + o, a.nodeStatus + o, a.splitPoint + o,
        a.nodeMean + o, a.splitVar + o, a.inBag + static_cast<Index>(t) * setup.nCases, t,
        shuffles[kit].scratch(), perm.increase + static_cast<Index>(t) * setup.nVars,
        perm.own + static_cast<Index>(t) * setup.nVars, perm.used + t, outcome, draws);
    walkFault[t] = outcome.fault;
  };
  {
    WorkerPool pool(setup.threads);
    auto whole = [&](int tree, int worker, LecuyerUniforms& u) {
      SingleTreeKit& k = kits[worker];
      const SampleData data = dataOf(k);
      StreamSearcher<LecuyerUniforms> searcher(data, k.work, u);
      CaseRows copier{k.rowCase};
      withOwnGain(k.gain, gainOf(tree), setup.nVars, [&](double* gain) {
        growTreeAt(a, tree, data, gain, k.work, searcher, copier, k.buf, u);
      });
    };
    auto shared = [&](int tree, LecuyerUniforms& u) {
      SingleTreeKit& k = kits[0];
      const SampleData data = dataOf(k);
      BatchSearcher searcher(data, k.work, memory, pool, BlockFiller::of(u));
      CaseRows copier{k.rowCase};
      growTreeAt(a, tree, data, gainOf(tree), k.work, searcher, copier, k.buf, u);
    };
    auto figures = [&](int tree, int kit, const LecuyerUniforms& u) {
      predictTree(tree);
      permuteTree(tree, kit, u);
      if (grown) grown->treeGrown(tree);
    };
    auto done = [&](int kit) {
      kits.release(kit);
      shuffles.release(kit);
    };
    growTreeRounds(pool, streams, setup.nTrees, sideBySide, whole, shared, figures, done);
  }
  stopOnWalkFault(walkFault, setup.nTrees);
  addInTreeOrder(a.importance, treeGain, setup.nVars, setup.nTrees);
}

}  // namespace

void growSingleStreamForest(const SingleForestArgs& a, int threads,
                            bool inBagCounts, int* streams, double* treeGain,
                            double* prediction, const PermutationOut& perm,
                            int nClasses, const Strata* strata, TreeListener* grown,
                            MissingSide side) {
  growSingleStreams(a, threads, inBagCounts, streams, treeGain, prediction, perm,
                    nClasses, strata, grown, side);
}

}  // namespace single
}  // namespace talvo
