#include "interface_entry_points.h"

#include "engine/argument_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "engine/worker_pool.h"
#include "joint_methods.h"

using namespace talvo;
using namespace talvo::joint;

namespace {

// Walks trees 0 .. nTrees-1 with walk(t), which returns 0 or the tree's
// WalkFault, on up to `threads` threads, each tree on one of them. Returns
// the fault of the first damaged tree in tree order (its number in *tree),
// or 0. The walks call nothing of R's.
template <class Walk>
int walkTrees(int nTrees, int threads, Walk walk, int* tree = nullptr) {
  if (nTrees <= 0) return 0;
  // R's memory, obtained before any thread starts
  int* fault = host::transient<int>(nTrees);
  guardedCall([&] {
    WorkerPool pool(usableThreads(threads < nTrees ? threads : nTrees));
    auto task = [&](int t, int /*worker*/) { fault[t] = walk(t); };
    pool.run(nTrees, task);
  });
  for (int t = 0; t < nTrees; ++t)
    if (fault[t]) {
      if (tree) *tree = t;
      return fault[t];
    }
  return 0;
}

}  // namespace

extern "C" {

void Iface_growJoint(TALVO_PARAMS(TALVO_IFACE_JOINT_ARGS)) {
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkInterfaceJoint("Iface_growJoint", args, options, groupSize,
                                groupStart, sampleSize));
  guardedCall([&] {
    const JointExtras extra = interfaceExtras(options, inBagCount, sampleSize,
                                              *nTrees, *nSets, dims[0]);
    withJointMethod(options[0], dims, *nSets, varWeight, groupSize, groupStart,
                    [&](const auto& rows, const auto& draw) {
                      runForest(args, rows, draw, extra);
                    });
  });
}

void Iface_predictJoint(double* xData, int* dims, int* leftChild,
                        int* rightChild, int* nodeStatus, double* splitPoint,
                        double* nodeValue, int* splitVar, double* prediction,
                        int* leafNode, int* threads) {
  stopIfBad(checkStoredJoint("Iface_predictJoint", dims));
  const int nCases = dims[0], nVars = dims[1], nSets = dims[2];
  const int maxNodes = dims[3], nTrees = dims[4];
  stopIfBad(checkJointWalk("predictRegTree", nCases, nVars, nSets, maxNodes));
  const Index slice = static_cast<Index>(nSets) * maxNodes;
  const Index outSlice = static_cast<Index>(nSets) * nCases;
  const int fault = walkTrees(nTrees, *threads, [&](int t) {
    const Index o = t * slice;
    return predictJointTree(xData, nCases, nVars, nSets, maxNodes, leftChild + o,
                            rightChild + o, nodeStatus + o, splitPoint + o,
                            nodeValue + o, splitVar + o, prediction + t * outSlice,
                            leafNode + t * outSlice);
  });
  // a damaged tree is reported as the public driver reports it
  if (fault) stopIfBad(walkFaultMessage("predictRegTree", fault, 0));
}

void Iface_predictSingle(double* xData, int* dims, int* catCount,
                         int* leftChild, int* rightChild, int* nodeStatus,
                         double* splitPoint, double* nodeMean, int* splitVar,
                         double* prediction, int* threads) {
  stopIfBad(checkStoredSingle("Iface_predictSingle", dims, catCount, xData));
  const int nCases = dims[0], nVars = dims[1], maxNodes = dims[2];
  const int nTrees = dims[3];
  int damaged = 0;
  const int fault = walkTrees(nTrees, *threads, [&](int t) {
    const Index o = static_cast<Index>(t) * maxNodes;
    const SingleSplitRule rule{nodeStatus + o, splitPoint + o, splitVar + o,
                               catCount};
    return predictSingleTree(rule, leftChild + o, rightChild + o, nodeMean + o,
                             xData, nCases, nVars, maxNodes,
                             prediction + static_cast<Index>(nCases) * t);
  }, &damaged);
  if (fault) stopIfBad(walkFaultMessage("Iface_predictSingle", fault, damaged + 1));
}

void Iface_permuteOOB(int* varIndex, double* xData, int* inBag, int* nCases,
                      int* nVars, int* setIndex, int* nSets) {
  stopIfBad(checkShuffle("Iface_permuteOOB", *varIndex, *nCases, *nVars, *setIndex,
                         *nSets));
  guardedCall([&] {
    double* scratch = host::transient<double>(*nCases > 0 ? *nCases : 0);
    const host::RandomState random;
    shuffleOutOfBag(*varIndex, xData, inBag, *nCases, *nVars, *setIndex,
                    *nSets, scratch);
  });
}

}  // extern "C"

#include "single/single_engine.h"

extern "C" void Iface_growSingle(TALVO_PARAMS(TALVO_IFACE_SINGLE_ARGS)) {
  const single::SingleForestArgs args{TALVO_ARG_NAMES(TALVO_SINGLE_FOREST_ARGS)};
  stopIfBad(checkSingleForest("Iface_growSingle", args, true));
  guardedCall([&] {
    single::runForest(
        args, options[0] != 0, options[1] > 1 ? options[1] : 1, options[2] != 0,
        true);
  });
}
