// Out-of-bag permutation importance for stored forests. One call handles a
// run of trees so that R can show progress and honour an interrupt between
// runs; the running sums come back in and go out again, and R divides them
// once at the end. Each tree is handled as engine/oob_increases.h says, drawing
// from R's stream. Each tree's own increases also go to a per-tree table, so
// that R can tell how much the importance varies from tree to tree; a tree
// without out-of-bag cases in a data set gets NaN there.
#include "interface_entry_points.h"

#include "interface_checks.h"
#include "engine/host.h"
#include "engine/oob_increases.h"
#include "forest_request.h"
#include "talvo/types.h"

using namespace talvo;

namespace {

// The scratch of one call in R's transient memory, work a copy of xData.
ShuffleScratch transientScratch(const double* xData, Index total, int nCases) {
  ShuffleScratch sc{host::transient<double>(total),
                    host::transient<double>(nCases),
                    host::transient<int>(nCases),
                    CaseList{host::transient<int>(nCases)}};
  for (Index i = 0; i < total; ++i) sc.work[i] = xData[i];
  return sc;
}

// The error of the first damaged tree, raised once the body has released
// everything it holds.
void raiseWalkFault(const WalkOutcome& outcome, const char* routine) {
  if (outcome.fault) stopIfBad(walkFaultMessage(routine, outcome.fault, outcome.tree));
}

// The running sums of the request, copied, and each tree's own increases.
SEXP newSums(const TreesRequest& r) {
  const Index table = static_cast<Index>(r.nVars) * r.nSets;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  const char* const fields[] = {"inc", "used", "per_tree"};
  for (int i = 0; i < 3; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP inc = Rf_allocVector(REALSXP, table);
  SET_VECTOR_ELT(out, 0, inc);
  for (Index i = 0; i < table; ++i) REAL(inc)[i] = r.increase[i];
  SEXP used = Rf_allocVector(INTSXP, r.nSets);
  SET_VECTOR_ELT(out, 1, used);
  for (int s = 0; s < r.nSets; ++s) INTEGER(used)[s] = r.used[s];
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, table * r.nTrees));
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP Iface_oobImportance(SEXP request) {
  const TreesRequest r = readTreesRequest(request, "Iface_oobImportance", true);
  const bool joint = r.family == Family::Joint;
  const int singleDims[] = {r.nCases, r.nVars, r.m, r.nTrees};
  if (joint)
    stopIfBad(checkSetSizes(r.routine, r.setSize, r.nSets, r.nCases));
  else
    stopIfBad(checkStoredSingle(r.routine, singleDims, r.catCount, r.x));
  SEXP out = PROTECT(newSums(r));
  double* increase = REAL(VECTOR_ELT(out, 0));
  int* used = INTEGER(VECTOR_ELT(out, 1));
  double* perTree = REAL(VECTOR_ELT(out, 2));
  WalkOutcome outcome;
  guardedCall([&] {
    const Index table = static_cast<Index>(r.nVars) * r.nSets;
    const Index shape = r.m;
    const Index slice = static_cast<Index>(r.nSets) * r.m;
    // Every allocation by R comes before the random state is fetched.
    ShuffleScratch sc = transientScratch(r.x, static_cast<Index>(r.nCases) * table, r.nCases);
    const host::RandomState random;
    double (*fromR)() = host::uniform;
    for (int t = 0; t < r.nTrees && !outcome.fault; ++t) {
      const int* inBag = r.inBag + static_cast<Index>(t) * r.nSets * r.nCases;
      if (joint)
        jointTreeIncreases(r.x, r.y, r.nCases, r.nVars, r.nSets, r.m, r.setSize,
                           r.left + t * shape, r.right + t * shape, r.status + t * slice,
                           r.point + t * slice, r.value + t * slice, r.var + t * shape,
                           inBag, t, sc, increase, perTree + t * table, used, outcome,
                           fromR);
      else
        singleTreeIncreases(r.x, r.y, r.nCases, r.nVars, r.m, r.catCount,
                            r.left + t * shape, r.right + t * shape, r.status + t * shape,
                            r.point + t * shape, r.value + t * shape, r.var + t * shape,
                            inBag, t, sc, increase, perTree + t * table, used, outcome,
                            fromR);
    }
  });
  UNPROTECT(1);
  raiseWalkFault(outcome, r.routine);
  return out;
}
