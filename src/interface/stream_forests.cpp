// The interface's forests with a random stream per tree. Tree t draws every
// uniform from its own L'Ecuyer-CMRG stream, so it is exactly the tree that
// the public driver grows as a one-tree forest from that state, and the
// forest is the same for every number of threads: whole trees are grown side
// by side on worker threads, each with its own workspace, and the importance
// table is summed on the thread of the call in tree order.
//
// Each tree's predictions for its out-of-bag training cases (the others are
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
#include <stdexcept>
#include <vector>

#include "interface_checks.h"
#include "engine/tree_walk.h"
#include "interface_entry_points.h"
#include "joint_methods.h"
#include "stream_forests.h"
#include "oob_increases.h"
#include "tree_rounds.h"

#include "single/single_forest.h"
#include "single/single_threads.h"

namespace talvo {
namespace {

// A walk fault in a tree just grown is a fault of the grower: it stops the
// call with R's error once the workers are done.
inline void stopOnWalkFault(const int* fault, int nTrees) {
  for (int t = 0; t < nTrees; ++t)
    if (fault[t]) throw std::logic_error("a grown tree could not be walked");
}

// One thread's scratch for the permutation importance, its working copy of
// the predictors included, made by the thread on its first tree; every tree
// restores the copy as it goes.
struct ShuffleKit {
  Index total;
  int nCases;
  const double* predictors;
  ShuffleScratch sc{};
  bool copied = false;
  void carve(Carver& c) {
    sc.work = c.take<double>(total);
    sc.shuffled = c.take<double>(nCases);
    sc.flag = c.take<int>(nCases);
    sc.oob.c = c.take<int>(nCases);
  }
  ShuffleScratch& scratch() {
    if (!copied) {
      for (Index j = 0; j < total; ++j) sc.work[j] = predictors[j];
      copied = true;
    }
    return sc;
  }
};

// Per-thread kits in memory of the call's own (see HeapBlock), one per
// thread; the vector never grows after its blocks are carved. Each kit has
// cache lines of its own: a kit holds counters that its thread writes at
// every draw, and threads writing the same line slow each other down.
template <class Kit>
struct ThreadKits {
  struct alignas(128) Slot {
    Kit kit;
  };
  std::vector<Slot> kits;
  std::vector<HeapBlock> blocks;

  template <class Make>
  ThreadKits(int count, Make make) {
    kits.reserve(count);
    blocks.reserve(count);
    for (int i = 0; i < count; ++i) {
      kits.push_back(Slot{make()});
      blocks.emplace_back(kits.back().kit);
    }
  }
  Kit& operator[](int i) { return kits[i].kit; }
};

// A ShuffleKit per thread when the permutation importance is wanted.
inline ThreadKits<ShuffleKit> shuffleKits(bool wanted, int count,
                                          const double* x, Index total,
                                          int nCases) {
  return ThreadKits<ShuffleKit>(wanted ? count : 0, [&] {
    return ShuffleKit{total, nCases, x};
  });
}

// What one thread needs to grow whole joint trees.
template <class Draw>
struct JointTreeKit {
  Index sampleCap;
  int nSets;
  int nCases;
  int nVars;
  joint::TreeWorkspace<Draw> work;
  int* rowCase = nullptr;  // the case of each sample position (see CaseRows)
  double* gain = nullptr;  // the tree's importance table while it grows
  joint::SampleBuffers buf{};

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

// A tree's importance table is summed in its thread's kit and copied to the
// tree's slice when the tree is done, so that threads growing neighbouring
// trees never write the same cache line.
template <class Grow>
void withOwnGain(double* kitGain, double* treeGain, Index tableSize,
                 Grow grow) {
  clearDoubles(kitGain, tableSize);
  grow(kitGain);
  for (Index i = 0; i < tableSize; ++i) treeGain[i] = kitGain[i];
}

template <class Draw, class Rows>
void growJointStreams(const joint::JointForestArgs& a, const Rows& rows,
                      const Draw& draw, const joint::JointExtras& extra,
                      int* streams, double* treeGain, const double* predictX,
                      double* prediction, const PermutationOut& perm,
                      int nClasses) {
  using namespace joint;
  const int nCases = a.dims[0];
  const int nVars = a.dims[1];
  const int nSets = *a.nSets;
  const int nTrees = *a.nTrees;
  const int sampleCap = *a.sampleCap;
  const int maxNodes = *a.maxNodes;
  const Index tableSize = static_cast<Index>(nVars) * nSets;
  const int threads = usableThreads(extra.threads);
  const int sideBySide = treesSideBySide(nTrees, threads);
  const int kitCount = threads > 1 && sideBySide > 0 ? threads : 1;

  // R's memory first: a failure there raises R's error before this frame
  // owns anything
  const bool shared = sideBySide < nTrees;
  BatchMemory<Draw> memory(sampleCap, nSets, *a.nTry, threads, maxNodes,
                           rows.memberDraws(true, sampleCap), draw);
  if (shared) carveTransient(memory);
  int* walkFault = host::transient<int>(nTrees);
  const MissingKeys missing = findMissingKeys(rows, a.xData, nCases);
  clearDoubles(treeGain, nTrees * tableSize);
  ThreadKits<JointTreeKit<Draw>> kits(kitCount, [&] {
    return JointTreeKit<Draw>(sampleCap, nSets, nCases, nVars, maxNodes, draw);
  });
  ThreadKits<ShuffleKit> shuffles =
      shuffleKits(perm.wanted, kitCount, predictX,
                  static_cast<Index>(nCases) * nVars * nSets, nCases);

  auto dataOf = [&](JointTreeKit<Draw>& k) {
    // the trees read their sample's rows in the caller's data
    return TreeData{a.xData,   k.buf.ySample, k.work.caseIndex, nVars,
                    nSets,     sampleCap,     *a.nTry,          a.setWeight,
                    k.rowCase, nClasses, missing};
  };
  const int* drawSize = extra.sampleSize ? extra.sampleSize : a.setSize;
  auto settingsOf = [&](JointTreeKit<Draw>& k, double* gain) {
    return TreeSettings{drawSize, *a.terminalSize, gain, k.buf.varUsed};
  };
  auto predictTree = [&](int t) {
    const Index o = static_cast<Index>(t) * nSets * maxNodes;
    const Index so = static_cast<Index>(t) * maxNodes;
    walkFault[t] = predictJointTree(
        predictX, nCases, nVars, nSets, maxNodes, a.leftChild + so,
        a.rightChild + so, a.nodeStatus + o, a.splitPoint + o, a.nodeValue + o,
        a.splitVar + so, prediction + static_cast<Index>(t) * nSets * nCases,
        nullptr,
        extra.inBagCount
            ? extra.inBagCount + static_cast<Index>(t) * nSets * nCases
            : nullptr,
        a.setSize);
  };
  auto permuteTree = [&](int t, int kit, const LecuyerUniforms& grown) {
    if (!perm.wanted || walkFault[t]) return;
    const Index o = static_cast<Index>(t) * nSets * maxNodes;
    const Index so = static_cast<Index>(t) * maxNodes;
    LecuyerUniforms draws = grown;
    WalkOutcome outcome;
    jointTreeIncreases(predictX, a.yData, nCases, nVars, nSets, maxNodes,
                       a.setSize, a.leftChild + so, a.rightChild + so,
                       a.nodeStatus + o, a.splitPoint + o, a.nodeValue + o,
                       a.splitVar + so,
                       extra.inBagCount + static_cast<Index>(t) * nSets * nCases,
                       t, shuffles[kit].scratch(), perm.increase + t * tableSize,
                       perm.own + t * tableSize, perm.used + static_cast<Index>(t) * nSets, outcome, draws);
    walkFault[t] = outcome.fault;
  };
  {
    WorkerPool pool(threads);
    auto whole = [&](int t, int worker) {
      JointTreeKit<Draw>& k = kits[worker];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const TreeData data = dataOf(k);
        StreamSearcher<Draw, Rows, LecuyerUniforms> searcher(data, rows, k.work,
                                                             u);
        CaseRows copier{k.rowCase, nSets};
        withOwnGain(k.gain, treeGain + tree * tableSize, tableSize,
                    [&](double* gain) {
                      growTreeAt(a, tree, rows, data, settingsOf(k, gain),
                                 k.work, searcher, copier, extra, k.buf, u);
                    });
        predictTree(tree);
        permuteTree(tree, worker, u);
      };
      growFromStream(streams, t, grow);
    };
    pool.run(sideBySide, whole);
    for (int t = sideBySide; t < nTrees; ++t) {
      JointTreeKit<Draw>& k = kits[0];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const TreeData data = dataOf(k);
        BatchSearcher<Draw, Rows> searcher(data, rows, k.work, memory, pool,
                                           BlockFiller::of(u));
        CaseRows copier{k.rowCase, nSets};
        growTreeAt(a, tree, rows, data,
                   settingsOf(k, treeGain + tree * tableSize), k.work, searcher,
                   copier, extra, k.buf, u);
        predictTree(tree);
        permuteTree(tree, 0, u);
      };
      growFromStream(streams, t, grow);
    }
  }
  stopOnWalkFault(walkFault, nTrees);
  addInTreeOrder(a.importance, treeGain, tableSize, nTrees);
}

// What one thread needs to grow whole single-data-set trees.
struct SingleTreeKit {
  int sampleSize;
  int nCases;
  int nVars;
  bool withReplacement;
  single::TreeWorkspace work;
  int* rowCase = nullptr;  // the case of each sample position (see CaseRows)
  double* gain = nullptr;  // the tree's importance table while it grows
  single::SampleBuffers buf{};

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

void growSingleStreams(const single::SingleForestArgs& a, int requestedThreads,
                       bool inBagCounts, int* streams, double* treeGain,
                       double* prediction, const PermutationOut& perm,
                       int nClasses, const Strata* strata) {
  using namespace single;
  const int nCases = a.dims[0];
  const int nVars = a.dims[1];
  const int nTrees = *a.nTrees;
  const int sampleSize = *a.sampleSize;
  const int maxNodes = *a.maxNodes;
  const int threads = usableThreads(requestedThreads);
  const int sideBySide = treesSideBySide(nTrees, threads);
  const int kitCount = threads > 1 && sideBySide > 0 ? threads : 1;

  // R's memory first: a failure there raises R's error before this frame
  // owns anything
  double* weight = host::transient<double>(nVars);
  for (int v = 0; v < nVars; ++v) weight[v] = a.varWeight[v];
  const bool shared = sideBySide < nTrees;
  BatchMemory memory(sampleSize, nVars, *a.nTry, threads, maxNodes);
  if (shared) carveTransient(memory);
  int* walkFault = host::transient<int>(nTrees);
  const MissingKeys missing = findMissingVariables(a.xData, nVars, nCases);
  clearDoubles(treeGain, static_cast<Index>(nTrees) * nVars);
  ThreadKits<SingleTreeKit> kits(kitCount, [&] {
    SingleTreeKit k(sampleSize, nCases, nVars, maxNodes,
                    *a.withReplacement != 0, weight);
    k.buf.countDraws = inBagCounts;
    k.buf.strata = strata;
    return k;
  });
  ThreadKits<ShuffleKit> shuffles =
      shuffleKits(perm.wanted, kitCount, a.xData,
                  static_cast<Index>(nCases) * nVars, nCases);

  auto dataOf = [&](SingleTreeKit& k) {
    // the trees read their sample's rows in the caller's data
    return SampleData{a.xData,    k.buf.ySample, k.work.caseIndex,
                      nVars,      sampleSize,    *a.nTry,
                      a.catCount, k.rowCase,     nClasses, missing};
  };
  auto gainOf = [&](int t) { return treeGain + static_cast<Index>(t) * nVars; };
  auto predictTree = [&](int t) {
    const Index o = static_cast<Index>(t) * maxNodes;
    const SingleSplitRule rule{a.nodeStatus + o, a.splitPoint + o,
                               a.splitVar + o, a.catCount};
    walkFault[t] = predictSingleTree(
        rule, a.leftChild + o, a.rightChild + o, a.nodeMean + o, a.xData,
        nCases, nVars, maxNodes, prediction + static_cast<Index>(t) * nCases,
        a.keepFlags[1] ? a.inBag + static_cast<Index>(t) * nCases : nullptr);
  };
  auto permuteTree = [&](int t, int kit, const LecuyerUniforms& grown) {
    if (!perm.wanted || walkFault[t]) return;
    const Index o = static_cast<Index>(t) * maxNodes;
    LecuyerUniforms draws = grown;
    WalkOutcome outcome;
    singleTreeIncreases(a.xData, a.yData, nCases, nVars, maxNodes, a.catCount,
                        a.leftChild + o, a.rightChild + o, a.nodeStatus + o,
                        a.splitPoint + o, a.nodeMean + o, a.splitVar + o,
                        a.inBag + static_cast<Index>(t) * nCases, t,
                        shuffles[kit].scratch(),
                        perm.increase + static_cast<Index>(t) * nVars,
                        perm.own + static_cast<Index>(t) * nVars, perm.used + t, outcome, draws);
    walkFault[t] = outcome.fault;
  };
  {
    WorkerPool pool(threads);
    auto whole = [&](int t, int worker) {
      SingleTreeKit& k = kits[worker];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const SampleData data = dataOf(k);
        StreamSearcher<LecuyerUniforms> searcher(data, k.work, u);
        CaseRows copier{k.rowCase};
        withOwnGain(k.gain, gainOf(tree), nVars, [&](double* gain) {
          growTreeAt(a, tree, data, gain, k.work, searcher, copier, k.buf, u);
        });
        predictTree(tree);
        permuteTree(tree, worker, u);
      };
      growFromStream(streams, t, grow);
    };
    pool.run(sideBySide, whole);
    for (int t = sideBySide; t < nTrees; ++t) {
      SingleTreeKit& k = kits[0];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const SampleData data = dataOf(k);
        BatchSearcher searcher(data, k.work, memory, pool, BlockFiller::of(u));
        CaseRows copier{k.rowCase};
        growTreeAt(a, tree, data, gainOf(tree), k.work, searcher, copier,
                   k.buf, u);
        predictTree(tree);
        permuteTree(tree, 0, u);
      };
      growFromStream(streams, t, grow);
    }
  }
  stopOnWalkFault(walkFault, nTrees);
  addInTreeOrder(a.importance, treeGain, nVars, nTrees);
}

}  // namespace

void growJointStreamForest(const joint::JointForestArgs& a,
                           const joint::JointExtras& extra, int method,
                           double* varWeight, int* groupSize, int* groupStart,
                           int* streams, double* treeGain, const double* predictX,
                           double* prediction, const PermutationOut& perm,
                           int nClasses) {
  joint::withJointMethod(method, a.dims, *a.nSets, varWeight, groupSize, groupStart,
                         [&](const auto& rows, const auto& draw) {
                           growJointStreams(a, rows, draw, extra, streams, treeGain,
                                            predictX, prediction, perm, nClasses);
                         });
}

void growSingleStreamForest(const single::SingleForestArgs& a, int threads,
                            bool inBagCounts, int* streams, double* treeGain,
                            double* prediction, const PermutationOut& perm,
                            int nClasses, const Strata* strata) {
  growSingleStreams(a, threads, inBagCounts, streams, treeGain, prediction, perm,
                    nClasses, strata);
}

}  // namespace talvo
