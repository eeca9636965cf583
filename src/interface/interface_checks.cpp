/*
 * Range checks that run before a grower or a stored-tree routine uses its arguments: each returns
 * a message naming the routine and the first bad argument, or null when all pass, so callers must
 * test the result before going on.
 */
#include "interface_checks.h"

namespace talvo {

using namespace check;

const char* checkInterfaceJoint(const char* routine, const joint::JointForestArgs& a,
                                const int* options, const int* groupSize,
                                const int* groupStart, const int* sampleSize) {
  const char* e = outside(routine, "options[1]", options[0], 0, 2,
                          "the method: 0 joint, 1 weighted, 2 grouped");
  if (e) return e;
  // Only 0 can reach the last case, since the range check above has already returned for values
  // outside 0 to 2.
  const JointMethod method = options[0] == 1   ? JointMethod::Weighted
                             : options[0] == 2 ? JointMethod::Grouped
                                               : JointMethod::Plain;
  return checkJointForest(routine, a, method, groupSize, groupStart, sampleSize);
}

const char* checkStoredJoint(const char* routine, const int* dims) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "dims[1] (nCases)", dims[0], 0))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", dims[1], 1))) return e;
  if ((e = atLeast(routine, "dims[3] (nSets)", dims[2], 1))) return e;
  if ((e = atLeast(routine, "dims[4] (maxNodes)", dims[3], 1))) return e;
  // No trees, like no cases, is accepted, while variables, data sets and nodes must number at
  // least one.
  return atLeast(routine, "dims[5] (nTrees)", dims[4], 0);
}

const char* checkStoredSingle(const char* routine, const int* dims,
                              const int* catCount, const double* xData) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "dims[1] (nCases)", dims[0], 0))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", dims[1], 1))) return e;
  if ((e = atLeast(routine, "dims[3] (maxNodes)", dims[2], 1))) return e;
  if ((e = atLeast(routine, "dims[4] (nTrees)", dims[3], 0))) return e;
  // Comes last because nCases and nVars size the reading of xData, so they must have passed first.
  return categoricalCodes(routine, catCount, xData, dims[0], dims[1], true);
}

const char* checkSetSizes(const char* routine, const int* setSize, int nSets,
                          int nCases) {
  // Stops at the first misfit, numbered from 1: with nCases 10, sizes {10, 11} report data set 2.
  // An empty data set passes.
  for (int s = 0; s < nSets; ++s)
    if (setSize[s] < 0 || setSize[s] > nCases)
      return bad(routine, "'setSize' of data set %d is %d; it must be from 0 to "
                 "nCases (%d)", s + 1, setSize[s], nCases);
  return nullptr;
}

}  // namespace talvo
