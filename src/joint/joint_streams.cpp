// The joint forest with a random stream per tree. Tree t draws every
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
#include "joint_streams.h"

#include "engine/tree_rounds.h"
#include "engine/tree_walk.h"
#include "joint_methods.h"

namespace talvo {
namespace joint {
namespace {

// What one thread needs to grow whole joint trees.
template <class Draw>
struct JointTreeKit {
  Index sampleCap;
  int nSets;
  int nCases;
  int nVars;
  TreeWorkspace<Draw> work;
  int* rowCase = nullptr;  // the case of each sample position (see CaseRows)
  double* gain = nullptr;  // the tree's importance table while it grows
  SampleBuffers buf{};

  JointTreeKit(Index cap, int sets, int cases, int vars, int maxNodes,
               const Draw& draw)
      : sampleCap(cap), nSets(sets), nCases(cases), nVars(vars),
        work(cap, sets, maxNodes, draw) {}
  void carve(Carver& c) {
    rowCase = c.take<int>(sampleCap * nSets);
    buf.ySample = c.take<double>(sampleCap * nSets);
    buf.sharedUniform = c.take<double>(sampleCap);
    buf.inBagFlag = c.take<int>(nCases);
    buf.drawList = c.take<int>(nCases);
    buf.varUsed = c.take<int>(nVars);
    gain = c.take<double>(static_cast<Index>(nVars) * nSets);
    work.carve(c);
  }
};

template <class Draw, class Rows>
void growJointStreams(const JointForestArgs& a, const Rows& rows,
                      const Draw& draw, const JointExtras& extra,
                      int* streams, double* treeGain, const double* predictX,
                      double* prediction, const PermutationOut& perm,
                      int nClasses, TreeListener* grown) {
  const ForestSetup setup(a, rows, extra);
  const int sideBySide = treesSideBySide(setup.nTrees, setup.threads);
  const int kitCount = setup.threads > 1 && sideBySide > 0 ? setup.threads : 1;

  // R's memory first: a failure there raises R's error before this frame
  // owns anything
  const bool shared = sideBySide < setup.nTrees;
  BatchMemory<Draw> memory = setup.batchMemory(rows, draw);
  if (shared) carveTransient(memory);
  int* walkFault = host::transient<int>(setup.nTrees);
  clearDoubles(treeGain, setup.nTrees * setup.tableSize);
  ThreadKits<JointTreeKit<Draw>> kits(kitCount, [&] {
    return JointTreeKit<Draw>(setup.sampleCap, setup.nSets, setup.nCases, setup.nVars,
                              setup.maxNodes, draw);
  });
  ThreadKits<ShuffleKit> shuffles = shuffleKits(
      perm.wanted, kitCount, predictX,
      static_cast<Index>(setup.nCases) * setup.nVars * setup.nSets, setup.nCases);

  auto dataOf = [&](JointTreeKit<Draw>& k) {
    // the trees read their sample's rows in the caller's data
    return setup.treeData(a.xData, k.buf.ySample, k.work.caseIndex, k.rowCase,
                          nClasses);
  };
  auto settingsOf = [&](JointTreeKit<Draw>& k, double* gain) {
    return setup.settings(gain, k.buf.varUsed);
  };
  auto predictTree = [&](int t) {
    if (!prediction) return;  // a class forest: see grow_call.cpp
    const Index o = static_cast<Index>(t) * setup.nSets * setup.maxNodes;
    const Index so = static_cast<Index>(t) * setup.maxNodes;
    walkFault[t] = predictJointTree(
        predictX, setup.nCases, setup.nVars, setup.nSets, setup.maxNodes,
        a.leftChild + so, a.rightChild + so, a.nodeStatus + o, a.splitPoint + o,
        a.nodeValue + o, a.splitVar + so,
        prediction + static_cast<Index>(t) * setup.nSets * setup.nCases, nullptr,
        extra.inBagCount
            ? extra.inBagCount + static_cast<Index>(t) * setup.nSets * setup.nCases
            : nullptr,
        a.setSize);
  };
  auto permuteTree = [&](int t, int kit, const LecuyerUniforms& grown) {
    if (!perm.wanted || walkFault[t]) return;
    const Index o = static_cast<Index>(t) * setup.nSets * setup.maxNodes;
    const Index so = static_cast<Index>(t) * setup.maxNodes;
    LecuyerUniforms draws = grown;
    WalkOutcome outcome;
    jointTreeIncreases(
        predictX, a.yData, setup.nCases, setup.nVars, setup.nSets, setup.maxNodes,
        a.setSize, a.leftChild + so, a.rightChild + so, a.nodeStatus + o,
        a.splitPoint + o, a.nodeValue + o, a.splitVar + so,
        extra.inBagCount + static_cast<Index>(t) * setup.nSets * setup.nCases, t,
        shuffles[kit].scratch(), perm.increase + t * setup.tableSize,
        perm.own + t * setup.tableSize, perm.used + static_cast<Index>(t) * setup.nSets,
        outcome, draws);
    walkFault[t] = outcome.fault;
  };
  {
    WorkerPool pool(setup.threads);
    auto whole = [&](int tree, int worker, LecuyerUniforms& u) {
      JointTreeKit<Draw>& k = kits[worker];
      const TreeData data = dataOf(k);
      StreamSearcher<Draw, Rows, LecuyerUniforms> searcher(data, rows, k.work, u);
      CaseRows copier{k.rowCase, setup.nSets};
      withOwnGain(k.gain, treeGain + tree * setup.tableSize, setup.tableSize,
                  [&](double* gain) {
                    growTreeAt(a, tree, rows, data, settingsOf(k, gain), k.work,
                               searcher, copier, extra, k.buf, u);
                  });
    };
    auto shared = [&](int tree, LecuyerUniforms& u) {
      JointTreeKit<Draw>& k = kits[0];
      const TreeData data = dataOf(k);
      BatchSearcher<Draw, Rows> searcher(data, rows, k.work, memory, pool,
                                         BlockFiller::of(u));
      CaseRows copier{k.rowCase, setup.nSets};
      growTreeAt(a, tree, rows, data, settingsOf(k, treeGain + tree * setup.tableSize),
                 k.work, searcher, copier, extra, k.buf, u);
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
  addInTreeOrder(a.importance, treeGain, setup.tableSize, setup.nTrees);
}

}  // namespace

void growJointStreamForest(const JointForestArgs& a, const JointExtras& extra,
                           int method, double* varWeight, int* groupSize,
                           int* groupStart, int* streams, double* treeGain,
                           const double* predictX, double* prediction,
                           const PermutationOut& perm, int nClasses,
                           TreeListener* grown) {
  withJointMethod(method, a.dims, *a.nSets, varWeight, groupSize, groupStart,
                  [&](const auto& rows, const auto& draw) {
                    growJointStreams(a, rows, draw, extra, streams, treeGain,
                                     predictX, prediction, perm, nClasses, grown);
                  });
}

}  // namespace joint
}  // namespace talvo
