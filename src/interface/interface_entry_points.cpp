#include "interface_entry_points.h"

#include "interface_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "engine/worker_pool.h"
#include "forest_request.h"
#include "joint/joint_methods.h"
#include "single/single_engine.h"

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

// The positional joint growers' options: method (0 joint, 1 weighted, 2
// grouped), fill nodeValue, keep bootstrap counts, raw sums, threads;
// sampleSize: cases drawn per data set.
JointExtras interfaceExtras(const int* options, int* inBagCount,
                            const int* sampleSize, int nTrees, int nSets,
                            int nCases) {
  JointExtras extra;
  extra.fillNodeValue = options[1] != 0;
  extra.rawSums = options[3] != 0;
  extra.threads = options[4] > 1 ? options[4] : 1;
  extra.sampleSize = sampleSize;
  extra.withMissing = true;
  if (options[2]) {
    extra.inBagCount = inBagCount;
    clearInts(inBagCount, static_cast<Index>(nTrees) * nSets * nCases);
  }
  return extra;
}

}  // namespace

void talvo::growJointPositional(TALVO_PARAMS(TALVO_IFACE_JOINT_ARGS)) {
  const JointForestArgs args{TALVO_ARG_NAMES(TALVO_JOINT_FOREST_ARGS)};
  stopIfBad(checkInterfaceJoint("Test_growJoint", args, options, groupSize,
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

extern "C" {

SEXP Iface_predictTrees(SEXP request) {
  const TreesRequest r = readTreesRequest(request, "Iface_predictTrees", false);
  const bool joint = r.family == Family::Joint;
  const int singleDims[] = {r.nCases, r.nVars, r.m, r.nTrees};
  if (!joint) stopIfBad(checkStoredSingle(r.routine, singleDims, r.catCount, r.x));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<Index>(r.nSets) * r.nCases * r.nTrees));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, joint ? 3 : 2));
  int* d = INTEGER(dim);
  if (joint) *d++ = r.nSets;
  d[0] = r.nCases;
  d[1] = r.nTrees;
  Rf_setAttrib(out, R_DimSymbol, dim);
  double* prediction = REAL(out);
  const Index shape = r.m;
  const Index slice = static_cast<Index>(r.nSets) * r.m;
  const Index outSlice = static_cast<Index>(r.nSets) * r.nCases;
  int damaged = 0;
  const int fault = walkTrees(r.nTrees, r.threads, [&](int t) {
    if (joint)
      return predictJointTree(r.x, r.nCases, r.nVars, r.nSets, r.m, r.left + t * shape,
                              r.right + t * shape, r.status + t * slice,
                              r.point + t * slice, r.value + t * slice,
                              r.var + t * shape, prediction + t * outSlice, nullptr);
    const SingleSplitRule rule{r.status + t * shape, r.point + t * shape,
                               r.var + t * shape, r.catCount};
    return predictSingleTree(rule, r.left + t * shape, r.right + t * shape,
                             r.value + t * shape, r.x, r.nCases, r.nVars, r.m,
                             prediction + t * outSlice);
  }, &damaged);
  UNPROTECT(2);
  if (fault) stopIfBad(walkFaultMessage(r.routine, fault, damaged + 1));
  return out;
}

}  // extern "C"

void talvo::growSinglePositional(TALVO_PARAMS(TALVO_IFACE_SINGLE_ARGS)) {
  const single::SingleForestArgs args{TALVO_ARG_NAMES(TALVO_SINGLE_FOREST_ARGS)};
  stopIfBad(checkSingleForest("Test_growSingle", args, true));
  guardedCall([&] {
    single::runForest(
        args, options[0] != 0, options[1] > 1 ? options[1] : 1, options[2] != 0,
        true);
  });
}
