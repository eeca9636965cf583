#include "engine/argument_checks.h"

#include <cstdarg>
#include <cstdio>

#include "engine/class_scan.h"
#include "engine/tree_walk.h"

namespace talvo {

namespace {

// The text of the last error; R copies it when it raises the error, and
// entry points run on R's thread one at a time.
char messageBuffer[512];

const char* bad(const char* routine, const char* format, ...) {
  int used = std::snprintf(messageBuffer, sizeof messageBuffer, "%s: ", routine);
  if (used < 0) used = 0;
  std::va_list rest;
  va_start(rest, format);
  std::vsnprintf(messageBuffer + used, sizeof messageBuffer - used, format, rest);
  va_end(rest);
  return messageBuffer;
}

// Null when value lies in lo .. hi.
const char* outside(const char* routine, const char* name, int value, int lo,
                    int hi, const char* what) {
  if (value >= lo && value <= hi) return nullptr;
  return bad(routine, "'%s' is %d; it must be from %d to %d (%s)", name, value, lo,
             hi, what);
}

const char* atLeast(const char* routine, const char* name, int value, int lo) {
  if (value >= lo) return nullptr;
  return bad(routine, "'%s' is %d; it must be at least %d", name, value, lo);
}

const char* testSizes(const char* routine, int nTest, bool used) {
  return used ? atLeast(routine, "nTest", nTest, 0) : nullptr;
}

// Category counts 1 (numeric) or 2 .. 32, and in xData (rows of nVars values)
// every code of a categorical variable a whole number from 1 to its count, or
// NaN (a missing value) where missingAllowed.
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
      if (code != code && missingAllowed) continue;
      if (code != code)
        return bad(routine, "'xData': case %d of categorical variable %d holds NaN, "
                   "not a code from 1 to %d ('catCount')", c + 1, v + 1, catCount[v]);
      if (!(code >= 1.0 && code <= catCount[v] && code == static_cast<int>(code)))
        return bad(routine, "'xData': case %d of categorical variable %d holds %g, "
                   "not a code from 1 to %d ('catCount')", c + 1, v + 1, code,
                   catCount[v]);
    }
  }
  return nullptr;
}

}  // namespace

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
  if ((e = atLeast(routine, "nTrees", *a.nTrees, 0))) return e;
  // the uniform draw takes its candidates from a list of nVars; a weighted
  // draw beyond the list repeats its last candidate, and nTry <= 0 draws none
  if (method != JointMethod::Weighted && *a.nTry > nVars)
    return bad(routine, "'nTry' is %d, more than nVars (%d)", *a.nTry, nVars);
  if ((e = testSizes(routine, *a.nTest,
                     *a.hasTestLabels || (*a.proximityFlag && *a.hasTest))))
    return e;
  if (method == JointMethod::Grouped) {
    const int nGroupCols = a.dims[2];
    if ((e = atLeast(routine, "dims[3] (nGroupCols)", nGroupCols, 1))) return e;
    for (int v = 0; v < nVars; ++v) {
      if (groupSize[v] < 1 || groupSize[v] > nGroupCols)
        return bad(routine, "'groupSize' of variable %d is %d; it must be from 1 to "
                   "nGroupCols (%d)", v + 1, groupSize[v], nGroupCols);
      if (groupStart[v] < 1 || groupStart[v] > nGroupCols - groupSize[v] + 1)
        return bad(routine, "'groupStart' of variable %d is %d; its group of %d "
                   "columns must lie within the %d of nGroupCols", v + 1,
                   groupStart[v], groupSize[v], nGroupCols);
    }
  }
  return nullptr;
}

const char* checkInterfaceJoint(const char* routine, const joint::JointForestArgs& a,
                                const int* options, const int* groupSize,
                                const int* groupStart, const int* sampleSize) {
  const char* e = outside(routine, "options[1]", options[0], 0, 2,
                          "the method: 0 joint, 1 weighted, 2 grouped");
  if (e) return e;
  const JointMethod method = options[0] == 1   ? JointMethod::Weighted
                             : options[0] == 2 ? JointMethod::Grouped
                                               : JointMethod::Plain;
  return checkJointForest(routine, a, method, groupSize, groupStart, sampleSize);
}

const char* checkSingleForest(const char* routine, const single::SingleForestArgs& a,
                              bool missingAllowed) {
  const char* e = nullptr;
  const int nCases = a.dims[0], nVars = a.dims[1];
  if ((e = atLeast(routine, "dims[1] (nCases)", nCases, 1))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", nVars, 1))) return e;
  if (*a.withReplacement) {
    if ((e = atLeast(routine, "sampleSize", *a.sampleSize, 1))) return e;
  } else if ((e = outside(routine, "sampleSize", *a.sampleSize, 1, nCases,
                          "nCases, when drawing without replacement"))) {
    return e;
  }
  if ((e = atLeast(routine, "maxNodes", *a.maxNodes, 1))) return e;
  if ((e = atLeast(routine, "nTrees", *a.nTrees, 0))) return e;
  if ((e = testSizes(routine, *a.nTest,
                     *a.hasTestLabels || (*a.proximityFlag && *a.hasTest))))
    return e;
  return categoricalCodes(routine, a.catCount, a.xData, nCases, nVars, missingAllowed);
}

const char* checkStoredJoint(const char* routine, const int* dims) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "dims[1] (nCases)", dims[0], 0))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", dims[1], 1))) return e;
  if ((e = atLeast(routine, "dims[3] (nSets)", dims[2], 1))) return e;
  if ((e = atLeast(routine, "dims[4] (maxNodes)", dims[3], 1))) return e;
  return atLeast(routine, "dims[5] (nTrees)", dims[4], 0);
}

const char* checkStoredSingle(const char* routine, const int* dims,
                              const int* catCount, const double* xData) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "dims[1] (nCases)", dims[0], 0))) return e;
  if ((e = atLeast(routine, "dims[2] (nVars)", dims[1], 1))) return e;
  if ((e = atLeast(routine, "dims[3] (maxNodes)", dims[2], 1))) return e;
  if ((e = atLeast(routine, "dims[4] (nTrees)", dims[3], 0))) return e;
  return categoricalCodes(routine, catCount, xData, dims[0], dims[1], true);
}

const char* checkSetSizes(const char* routine, const int* setSize, int nSets,
                          int nCases) {
  for (int s = 0; s < nSets; ++s)
    if (setSize[s] < 0 || setSize[s] > nCases)
      return bad(routine, "'setSize' of data set %d is %d; it must be from 0 to "
                 "nCases (%d)", s + 1, setSize[s], nCases);
  return nullptr;
}

const char* checkShuffle(const char* routine, int varIndex, int nCases,
                         int nVars, int setIndex, int nSets) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "nCases", nCases, 0))) return e;
  if ((e = outside(routine, "varIndex", varIndex, 0, nVars - 1, "0-based, below nVars")))
    return e;
  return outside(routine, "setIndex", setIndex, 0, nSets - 1, "0-based, below nSets");
}

const char* checkJointWalk(const char* routine, int nCases, int nVars,
                           int nSets, int maxNodes) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "nCases", nCases, 0))) return e;
  if ((e = atLeast(routine, "nVars", nVars, 0))) return e;
  if ((e = atLeast(routine, "nSets", nSets, 0))) return e;
  // without cases or data sets nothing is walked
  return nCases && nSets ? atLeast(routine, "maxNodes", maxNodes, 1) : nullptr;
}

const char* walkFaultMessage(const char* routine, int fault, int tree) {
  const char* what = fault == WalkBadVar ? "names no variable (1 to nVars)"
                                         : "is not a later node of the tree";
  if (tree > 0)
    return bad(routine, "tree %d is damaged: '%s' of a split node %s", tree,
               walkFaultArgument(fault), what);
  return bad(routine, "the tree is damaged: '%s' of a split node %s",
             walkFaultArgument(fault), what);
}

const char* checkClassCodes(const char* routine, int nClasses, const double* y,
                            Index n) {
  if (nClasses == 0) return nullptr;
  const char* e = outside(routine, "nClasses", nClasses, 2, MaxClasses,
                          "the classes of the response");
  if (e) return e;
  for (Index i = 0; i < n; ++i)
    if (!(y[i] >= 0.0 && y[i] < nClasses && y[i] == static_cast<int>(y[i])))
      return bad(routine, "'yData' element %lld is not a class code from 0 to %d",
                 static_cast<long long>(i) + 1, nClasses - 1);
  return nullptr;
}

Strata strataOf(const int* strata, int s) {
  const int* block = strata + strata[s];
  Strata st;
  st.count = block[0];
  st.start = block + 1;
  st.draws = block + 2 + st.count;
  st.member = block + 2 + 2 * st.count;
  return st;
}

const char* checkStrata(const char* routine, const int* strata, Index length,
                        int nSets, const int* setSize, const int* drawn,
                        bool replace) {
  for (int s = 0; s < nSets; ++s) {
    const Index at = strata[s];
    if (at < nSets || at >= length || at + 2 + 2 * static_cast<Index>(strata[at]) > length)
      return bad(routine, "'strata': the block of data set %d does not fit", s + 1);
    const Strata st = strataOf(strata, s);
    if (st.count < 1 || st.start[0] != 0)
      return bad(routine, "'strata' of data set %d: %d strata, the first from %d",
                 s + 1, st.count, st.start[0]);
    long long total = 0;
    for (int g = 0; g < st.count; ++g) {
      if (st.size(g) < 0 || st.draws[g] < 0 || (st.draws[g] > 0 && st.size(g) == 0) ||
          (!replace && st.draws[g] > st.size(g)))
        return bad(routine, "'strata' of data set %d: stratum %d draws %d of %d cases",
                   s + 1, g + 1, st.draws[g], st.size(g));
      total += st.draws[g];
    }
    const Index members = st.start[st.count];
    if (members > setSize[s] || total != drawn[s] ||
        at + 2 + 2 * static_cast<Index>(st.count) + members > length)
      return bad(routine, "'strata' of data set %d: %lld draws from %lld members for a "
                 "sample of %d", s + 1, total, static_cast<long long>(members), drawn[s]);
    for (Index i = 0; i < members; ++i)
      if (st.member[i] < 0 || st.member[i] >= setSize[s])
        return bad(routine, "'strata' of data set %d: member %lld is case %d", s + 1,
                   static_cast<long long>(i) + 1, st.member[i]);
  }
  return nullptr;
}

}  // namespace talvo
