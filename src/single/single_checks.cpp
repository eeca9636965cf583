/*
 * Validates the arguments of a single-data-set forest call. A check yields null when it passes and
 * a message otherwise, and the first message ends the run. Later checks lean on earlier ones: both
 * counts are known to be at least 1 before they bound the scan of xData.
 */
#include "single_checks.h"

namespace talvo {

using namespace check;

const char* categoricalCodes(const char* routine, const int* catCount,
                             const double* xData, int nCases, int nVars,
                             bool missingAllowed) {
  for (int v = 0; v < nVars; ++v) {
    if (catCount[v] < 1 || catCount[v] > single::MaxCategories)
      return bad(routine, "'catCount' of variable %d is %d; it must be 1 (numeric) "
                 "or from 2 to %d", v + 1, catCount[v], single::MaxCategories);
  }
  for (int c = 0; c < nCases; ++c) {
    const double* row = xData + static_cast<Index>(c) * nVars;
    for (int v = 0; v < nVars; ++v) {
      if (catCount[v] < 2) continue;
      const double code = row[v];
      // NaN is the one value that differs from itself.
      if (code != code && missingAllowed) continue;
      if (code != code)
        return bad(routine, "'xData': case %d of categorical variable %d holds NaN, "
                   "not a code from 1 to %d ('catCount')", c + 1, v + 1, catCount[v]);
      // The range is tested first, so the cast to int only meets values that fit. With a count of
      // 3, 2.0 passes, 2.5 fails because it truncates to 2, and 4.0 is out of range.
      if (!(code >= 1.0 && code <= catCount[v] && code == static_cast<int>(code)))
        return bad(routine, "'xData': case %d of categorical variable %d holds %g, "
                   "not a code from 1 to %d ('catCount')", c + 1, v + 1, code,
                   catCount[v]);
    }
  }
  return nullptr;
}

const char* checkSingleForest(const char* routine, const single::SingleForestArgs& a,
                              bool missingAllowed) {
  const char* e = nullptr;
  const int nCases = a.dims[0], nVars = a.dims[1];
  if ((e = atLeast(routine, "dims[1] (nCases)", nCases, 1))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", nVars, 1))) return e;
  // Drawing without replacement uses up a case each time, so only then does nCases cap the sample.
  if (*a.withReplacement) {
    if ((e = atLeast(routine, "sampleSize", *a.sampleSize, 1))) return e;
  } else if ((e = outside(routine, "sampleSize", *a.sampleSize, 1, nCases,
                          "nCases, when drawing without replacement"))) {
    return e;
  }
  if ((e = atLeast(routine, "maxNodes", *a.maxNodes, 1))) return e;
  if ((e = atLeast(routine, "nTrees", *a.nTrees, 0))) return e;
  // The flag mirrors the two cases in which runForest clears outputs sized by nTest.
  if ((e = testSizes(routine, *a.nTest,
                     *a.hasTestLabels || (*a.proximityFlag && *a.hasTest))))
    return e;
  return categoricalCodes(routine, a.catCount, a.xData, nCases, nVars, missingAllowed);
}

}  // namespace talvo
