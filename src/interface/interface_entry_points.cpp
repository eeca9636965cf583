// Iface_predictTrees: the per-tree predictions of a run of stored trees.
#include "interface_entry_points.h"

#include "interface_checks.h"
#include "engine/host.h"
#include "engine/oob_shuffle.h"
#include "engine/tree_walk.h"
#include "engine/worker_pool.h"
#include "forest_request.h"

using namespace talvo;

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
    // Never asks for more threads than trees: 8 threads for 3 trees requests 3.
    WorkerPool pool(usableThreads(threads < nTrees ? threads : nTrees));
    // Each task writes only its own element of fault, so the threads need no lock.
    auto task = [&](int t, int /*worker*/) { fault[t] = walk(t); };
    pool.run(nTrees, task);
  });
  // Scanning after the pool has run makes the reported fault independent of thread timing: with
  // trees 2 and 5 damaged, it is always that of tree 2.
  for (int t = 0; t < nTrees; ++t)
    if (fault[t]) {
      if (tree) *tree = t;
      return fault[t];
    }
  return 0;
}

}  // namespace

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
