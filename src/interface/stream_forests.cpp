// The interface's forests with a random stream per tree. Tree t draws every
// uniform from its own L'Ecuyer-CMRG stream, so it is exactly the tree that
// the public driver grows as a one-tree forest from that state, and the
// forest is the same for every number of threads: whole trees are grown side
// by side on worker threads, each with its own workspace, and the importance
// table is summed on the thread of the call in tree order.
//
// Every allocation (all of it from R) happens before the workers start, and
// the workers call nothing of R's but the sort and Rf_imax2.
#include <vector>

#include "engine/argument_checks.h"
#include "interface_entry_points.h"
#include "joint_methods.h"
#include "tree_rounds.h"

#include "single/single_forest.h"
#include "single/single_threads.h"

namespace talvo {
namespace {

// What one thread needs to grow whole joint trees.
template <class Draw>
struct JointTreeKit {
  Index sampleCap;
  Index width;
  int nSets;
  int nCases;
  int nVars;
  joint::TreeWorkspace<Draw> work;
  double* xSample = nullptr;
  joint::SampleBuffers buf{};

  JointTreeKit(Index cap, Index rowWidth, int sets, int cases, int vars,
               int maxNodes, const Draw& draw)
      : sampleCap(cap), width(rowWidth), nSets(sets), nCases(cases),
        nVars(vars), work(cap, sets, maxNodes, draw) {}
  void carve(Carver& c) {
    xSample = c.take<double>(sampleCap * width);
    buf.ySample = c.take<double>(sampleCap * nSets);
    buf.sharedUniform = c.take<double>(sampleCap);
    buf.inBagFlag = c.take<int>(nCases);
    buf.drawList = c.take<int>(nCases);
    buf.varUsed = c.take<int>(nVars);
    work.carve(c);
  }
};

template <class Draw, class Rows>
void growJointStreams(const joint::JointForestArgs& a, const Rows& rows,
                      const Draw& draw, const joint::JointExtras& extra,
                      int* streams, double* treeGain) {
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

  std::vector<JointTreeKit<Draw>> kits;
  kits.reserve(kitCount);
  for (int i = 0; i < kitCount; ++i) {
    kits.emplace_back(sampleCap, rows.rowWidth(), nSets, nCases, nVars,
                      maxNodes, draw);
    carveTransient(kits.back());
  }
  const bool shared = sideBySide < nTrees;
  BatchMemory<Draw> memory(sampleCap, nSets, *a.nTry, threads, maxNodes,
                           rows.memberDraws(true, sampleCap), draw);
  int* drawn = nullptr;
  if (shared) {
    carveTransient(memory);
    drawn = host::transient<int>(static_cast<Index>(sampleCap) * nSets);
  }
  clearDoubles(treeGain, nTrees * tableSize);

  auto dataOf = [&](JointTreeKit<Draw>& k) {
    return TreeData{k.xSample, k.buf.ySample, k.work.caseIndex, nVars,
                    nSets,     sampleCap,     *a.nTry,          a.setWeight};
  };
  const int* drawSize = extra.sampleSize ? extra.sampleSize : a.setSize;
  auto settingsOf = [&](JointTreeKit<Draw>& k, int t) {
    return TreeSettings{drawSize, *a.terminalSize, treeGain + t * tableSize,
                        k.buf.varUsed};
  };
  {
    WorkerPool pool(threads);
    auto whole = [&](int t, int worker) {
      JointTreeKit<Draw>& k = kits[worker];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const TreeData data = dataOf(k);
        StreamSearcher<Draw, Rows, LecuyerUniforms> searcher(data, rows, k.work,
                                                             u);
        DirectRows<Rows> copier{rows, a.xData, k.xSample};
        growTreeAt(a, tree, rows, data, settingsOf(k, tree), k.work, searcher,
                   copier, extra, k.buf, u);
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
        DeferredRows<Rows> copier{rows,      a.xData,  k.xSample, nSets,
                                  sampleCap, drawSize, drawn,     pool};
        growTreeAt(a, tree, rows, data, settingsOf(k, tree), k.work, searcher,
                   copier, extra, k.buf, u);
      };
      growFromStream(streams, t, grow);
    }
  }
  addInTreeOrder(a.importance, treeGain, tableSize, nTrees);
}

// What one thread needs to grow whole single-data-set trees.
struct SingleTreeKit {
  int sampleSize;
  int nCases;
  int nVars;
  bool withReplacement;
  single::TreeWorkspace work;
  double* xSample = nullptr;
  single::SampleBuffers buf{};

  SingleTreeKit(int size, int cases, int vars, int maxNodes, bool replace,
                const double* weight)
      : sampleSize(size), nCases(cases), nVars(vars), withReplacement(replace),
        work(size, vars, maxNodes, weight) {}
  void carve(Carver& c) {
    xSample = c.take<double>(static_cast<Index>(sampleSize) * nVars);
    buf.ySample = c.take<double>(sampleSize);
    buf.inBagFlag = c.take<int>(nCases);
    buf.varUsed = c.take<int>(nVars);
    buf.pool = withReplacement ? nullptr : c.take<int>(nCases);
    work.carve(c);
  }
};

void growSingleStreams(const single::SingleForestArgs& a, int requestedThreads,
                       bool inBagCounts, int* streams, double* treeGain) {
  using namespace single;
  const int nCases = a.dims[0];
  const int nVars = a.dims[1];
  const int nTrees = *a.nTrees;
  const int sampleSize = *a.sampleSize;
  const int maxNodes = *a.maxNodes;
  const int threads = usableThreads(requestedThreads);
  const int sideBySide = treesSideBySide(nTrees, threads);
  const int kitCount = threads > 1 && sideBySide > 0 ? threads : 1;

  double* weight = host::transient<double>(nVars);
  for (int v = 0; v < nVars; ++v) weight[v] = a.varWeight[v];
  std::vector<SingleTreeKit> kits;
  kits.reserve(kitCount);
  for (int i = 0; i < kitCount; ++i) {
    kits.emplace_back(sampleSize, nCases, nVars, maxNodes,
                      *a.withReplacement != 0, weight);
    carveTransient(kits.back());
    kits.back().buf.countDraws = inBagCounts;
  }
  const bool shared = sideBySide < nTrees;
  BatchMemory memory(sampleSize, nVars, *a.nTry, threads, maxNodes);
  int* drawn = nullptr;
  if (shared) {
    carveTransient(memory);
    drawn = host::transient<int>(sampleSize);
  }
  clearDoubles(treeGain, static_cast<Index>(nTrees) * nVars);

  const SingleLayout layout{nVars};
  auto dataOf = [&](SingleTreeKit& k) {
    return SampleData{k.xSample, k.buf.ySample, k.work.caseIndex, nVars,
                      sampleSize, *a.nTry,      a.catCount};
  };
  auto gainOf = [&](int t) { return treeGain + static_cast<Index>(t) * nVars; };
  {
    WorkerPool pool(threads);
    auto whole = [&](int t, int worker) {
      SingleTreeKit& k = kits[worker];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const SampleData data = dataOf(k);
        StreamSearcher<LecuyerUniforms> searcher(data, k.work, u);
        DirectRows<SingleLayout> copier{layout, a.xData, k.xSample};
        growTreeAt(a, tree, data, gainOf(tree), k.work, searcher, copier,
                   k.buf, u);
      };
      growFromStream(streams, t, grow);
    };
    pool.run(sideBySide, whole);
    for (int t = sideBySide; t < nTrees; ++t) {
      SingleTreeKit& k = kits[0];
      auto grow = [&](int tree, LecuyerUniforms& u) {
        const SampleData data = dataOf(k);
        BatchSearcher searcher(data, k.work, memory, pool, BlockFiller::of(u));
        DeferredRows<SingleLayout> copier{layout,     a.xData, k.xSample, 1,
                                          sampleSize, &sampleSize, drawn, pool};
        growTreeAt(a, tree, data, gainOf(tree), k.work, searcher, copier,
                   k.buf, u);
      };
      growFromStream(streams, t, grow);
    }
  }
  addInTreeOrder(a.importance, treeGain, nVars, nTrees);
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

void Iface_growJointStreams(TALVO_PARAMS(TALVO_IFACE_JOINT_ARGS), int* streams,
                            double* treeGain) {
  using namespace talvo::joint;
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkInterfaceJoint("Iface_growJointStreams", args, options, groupSize,
                                groupStart, sampleSize));
  guardedCall([&] {
    const JointExtras extra =
        interfaceExtras(options, inBagCount, sampleSize, *nTrees, *nSets, dims[0]);
    withJointMethod(options[0], dims, *nSets, varWeight, groupSize, groupStart,
                    [&](const auto& rows, const auto& draw) {
                      growJointStreams(args, rows, draw, extra, streams,
                                       treeGain);
                    });
  });
}

void Iface_growSingleStreams(TALVO_PARAMS(TALVO_IFACE_SINGLE_ARGS),
                             int* streams, double* treeGain) {
  const single::SingleForestArgs args{TALVO_ARG_NAMES(TALVO_SINGLE_FOREST_ARGS)};
  stopIfBad(checkSingleForest("Iface_growSingleStreams", args));
  guardedCall([&] {
    growSingleStreams(args, options[1] > 1 ? options[1] : 1, options[2] != 0,
                      streams, treeGain);
  });
}

void Iface_streamUniforms(int* stream, int* n, double* out) {
  LecuyerUniforms uniforms(stream + 1);
  for (int i = 0; i < *n; ++i) out[i] = uniforms();
  uniforms.store(stream + 1);
}

}  // extern "C"
