/*
 * Turns argument values that would send a routine outside its memory into error texts. Each check
 * runs its tests in order and hands back the first text it gets, or null, so the caller can pass
 * the result straight to stopIfBad. The order matters, because later tests read through counts and
 * offsets that earlier ones have bounded. All texts share one static buffer, so a text must be
 * raised or copied before the next failing check overwrites it.
 */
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

}  // namespace

namespace check {
const char* bad(const char* routine, const char* format, ...) {
  int used = std::snprintf(messageBuffer, sizeof messageBuffer, "%s: ", routine);
  // snprintf returns a negative number on an encoding error; the rest of the text then starts at
  // the front of the buffer instead of before it.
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

}  // namespace check

using namespace check;







const char* checkShuffle(const char* routine, int varIndex, int nCases,
                         int nVars, int setIndex, int nSets) {
  const char* e = nullptr;
  if ((e = atLeast(routine, "nCases", nCases, 0))) return e;
  // With nVars of 0 the range is 0 to -1, which no index meets, so an empty dimension needs no
  // test of its own. The same holds for nSets below.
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
  // Tree numbers count from 1; a caller with a single tree, such as predictRegTree, passes 0 and
  // gets the text without a number.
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
  // The negated test also catches NaN, which fails every comparison. The range comes first so that
  // the cast to int is defined. With 3 classes, 2.0 passes while 2.5 and 3.0 are refused.
  for (Index i = 0; i < n; ++i)
    if (!(y[i] >= 0.0 && y[i] < nClasses && y[i] == static_cast<int>(y[i])))
      return bad(routine, "'yData' element %lld is not a class code from 0 to %d",
                 static_cast<long long>(i) + 1, nClasses - 1);
  return nullptr;
}

// The result points into the caller's array and copies nothing. With 2 strata the count is cell 0,
// the offsets cells 1 to 3, the draws cells 4 and 5, and the members start at cell 6.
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
    // The block must lie behind the table of nSets positions, and its count is read only once its
    // own cell is known to be inside. A negative count can pass here but is refused below before
    // any offset is read.
    if (at < nSets || at >= length || at + 2 + 2 * static_cast<Index>(strata[at]) > length)
      return bad(routine, "'strata': the block of data set %d does not fit", s + 1);
    const Strata st = strataOf(strata, s);
    if (st.count < 1 || st.start[0] != 0)
      return bad(routine, "'strata' of data set %d: %d strata, the first from %d",
                 s + 1, st.count, st.start[0]);
    long long total = 0;
    for (int g = 0; g < st.count; ++g) {
      // Offsets that start at 0 with no negative size never decrease, so the last one bounds them
      // all. The empty-stratum test matters with replacement, where the size does not limit the
      // draws.
      if (st.size(g) < 0 || st.draws[g] < 0 || (st.draws[g] > 0 && st.size(g) == 0) ||
          (!replace && st.draws[g] > st.size(g)))
        return bad(routine, "'strata' of data set %d: stratum %d draws %d of %d cases",
                   s + 1, g + 1, st.draws[g], st.size(g));
      total += st.draws[g];
    }
    // Only now is the last offset fit to use as the member count, so the block's full length is
    // tested here. Offsets 0, 3, 5 with draws 2 and 1 need 6 + 5 = 11 cells and a sample of 3.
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
