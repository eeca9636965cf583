/*
 * Checks the arguments of a joint forest before any tree is grown and gives back the message of
 * the first failure, or null when all hold. The order matters: a size is checked before it serves
 * as a loop bound or as the limit of a later check. Begolm_regRF passes the result to stopIfBad()
 * ahead of its guarded call.
 */
#include "joint_checks.h"

namespace talvo {

using namespace check;

// The group arrays are read only for the Grouped method, and a null sampleSize skips its check, so
// callers may pass null for what they do not use.
const char* checkJointForest(const char* routine, const joint::JointForestArgs& a,
                             JointMethod method, const int* groupSize,
                             const int* groupStart, const int* sampleSize) {
  const char* e = nullptr;
  const int nSets = *a.nSets;
  if ((e = atLeast(routine, "nSets", nSets, 1))) return e;
  const int nCases = a.dims[0], nVars = a.dims[1];
  if ((e = atLeast(routine, "dims[1] (nCases)", nCases, 1))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", nVars, 1))) return e;
  const int sampleCap = *a.sampleCap;
  if ((e = atLeast(routine, "sampleCap", sampleCap, 1))) return e;
  for (int s = 0; s < nSets; ++s) {
    if (a.setSize[s] < 1 || a.setSize[s] > nCases)
      return bad(routine, "'setSize' of data set %d is %d; it must be from 1 to "
                 "nCases (%d)", s + 1, a.setSize[s], nCases);
    if (a.setSize[s] > sampleCap)
      return bad(routine, "'sampleCap' is %d, less than the 'setSize' of data set "
                 "%d (%d); it must be at least every setSize", sampleCap, s + 1,
                 a.setSize[s]);
    if (sampleSize && (sampleSize[s] < 1 || sampleSize[s] > a.setSize[s]))
      return bad(routine, "'sampleSize' of data set %d is %d; it must be from 1 to "
                 "its setSize (%d)", s + 1, sampleSize[s], a.setSize[s]);
  }
  if ((e = atLeast(routine, "maxNodes", *a.maxNodes, 1))) return e;
  // Zero trees are accepted, unlike zero nodes.
  if ((e = atLeast(routine, "nTrees", *a.nTrees, 0))) return e;
  // the uniform draw takes its candidates from a list of nVars; a weighted
  // draw beyond the list repeats its last candidate, and nTry <= 0 draws none
  if (method != JointMethod::Weighted && *a.nTry > nVars)
    return bad(routine, "'nTry' is %d, more than nVars (%d)", *a.nTry, nVars);
  if ((e = testSizes(routine, *a.nTest,
                     *a.hasTestLabels || (*a.proximityFlag && *a.hasTest))))
    return e;
  if (method == JointMethod::Grouped) {
    // The third entry of dims is read for this method alone.
    const int nGroupCols = a.dims[2];
    if ((e = atLeast(routine, "dims[3] (nGroupCols)", nGroupCols, 1))) return e;
    for (int v = 0; v < nVars; ++v) {
      if (groupSize[v] < 1 || groupSize[v] > nGroupCols)
        return bad(routine, "'groupSize' of variable %d is %d; it must be from 1 to "
                   "nGroupCols (%d)", v + 1, groupSize[v], nGroupCols);
      // Starts are 1-based: with 10 columns and a group of 3, the last valid start is 8, covering
      // columns 8 to 10. The size was checked just above, so the subtraction cannot overflow.
      if (groupStart[v] < 1 || groupStart[v] > nGroupCols - groupSize[v] + 1)
        return bad(routine, "'groupStart' of variable %d is %d; its group of %d "
                   "columns must lie within the %d of nGroupCols", v + 1,
                   groupStart[v], groupSize[v], nGroupCols);
    }
  }
  return nullptr;
}

}  // namespace talvo
