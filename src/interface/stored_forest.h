// The stored trees of a forest as the R layer's request lists hand them to
// the calls that walk them (class shares, prediction sums), in the layouts
// the growers write them (see stored_trees.cpp): left, right and var with m
// rows per tree, status and point with m rows per data set and tree (point
// of node k of data set s at s + nSets * k within a tree).
#ifndef TALVO_STORED_FOREST_H
#define TALVO_STORED_FOREST_H

#include <cstring>

#include <Rinternals.h>

#include "engine/tree_walk.h"

namespace talvo {

// A forest's stored trees and the cases they are asked about.
struct StoredForest {
  const int* status;
  const int* left;
  const int* right;
  const int* var;
  const double* point;
  const int* catCount;  // null for joint trees
  const double* x;      // single: row c at c*nVars; joint: (c*nSets + s)*nVars
  const int* setSize;   // cases of each data set (joint), at most nCases
  int nCases, nVars, nSets, m, nTrees, nClasses;

  int cases(int s) const { return catCount ? nCases : setSize[s]; }
  // The 0-based leaf that case c of data set s reaches in tree t, or a fault.
  int leafOf(int t, int s, int c) const {
    const Index tm = static_cast<Index>(t) * m;
    if (catCount) {
      const SingleSplitRule rule{status + tm, point + tm, var + tm, catCount};
      return talvo::leafOf(rule, left + tm, right + tm,
                           x + static_cast<Index>(c) * nVars, m, nVars);
    }
    const Index sets = nSets;
    const JointSplitRule rule{status + (t * sets + s) * m, point + tm * sets + s,
                              var + tm, sets};
    return talvo::leafOf(rule, left + tm, right + tm,
                         x + (c * sets + s) * nVars, m, nVars);
  }
  // The leaves that the count cases from `from` on of data set s reach in
  // tree t, in leaf[0 .. count-1]; 0 or a fault.
  int leavesOf(int t, int s, int from, int count, int* leaf) const {
    const Index tm = static_cast<Index>(t) * m;
    if (catCount) {
      const SingleSplitRule rule{status + tm, point + tm, var + tm, catCount};
      return talvo::leavesOf(rule, left + tm, right + tm,
                             x + static_cast<Index>(from) * nVars, nVars, count, m,
                             nVars, leaf);
    }
    const Index sets = nSets;
    const JointSplitRule rule{status + (t * sets + s) * m, point + tm * sets + s,
                              var + tm, sets};
    return talvo::leavesOf(rule, left + tm, right + tm, x + (from * sets + s) * nVars,
                           sets * nVars, count, m, nVars, leaf);
  }
  // Cell of (case c, data set s, tree t) in the per-case layouts of the
  // in-bag counts.
  Index bagCell(int t, int s, int c) const {
    return c + static_cast<Index>(nCases) * (s + static_cast<Index>(nSets) * t);
  }
  const int* leafCounts(const int* counts, int t, int s, int leaf) const {
    return counts + nClasses * (leaf + static_cast<Index>(m) * (s + static_cast<Index>(nSets) * t));
  }
};

// The routine whose request is being read, named by every message below:
// forestOf() sets it (entry points run on R's thread one at a time).
inline const char*& storedForestRoutine() {
  static const char* routine = "stored forest call";
  return routine;
}

inline SEXP element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP)
    Rf_error("%s: a named list is expected (looking for '%s')", storedForestRoutine(), name);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  Rf_error("%s: no element '%s'", storedForestRoutine(), name);
}

// The element's cells, of the type and at least the length given.
template <class T>
inline const T* cellsOf(SEXP list, const char* name, R_xlen_t length) {
  SEXP v = element(list, name);
  const SEXPTYPE type = sizeof(T) == sizeof(double) ? REALSXP : INTSXP;
  if (TYPEOF(v) != type || Rf_xlength(v) < length)
    Rf_error("%s: '%s' must be %s of at least %lld cells", storedForestRoutine(), name,
             type == REALSXP ? "a double vector" : "an integer vector",
             static_cast<long long>(length));
  return static_cast<const T*>(type == REALSXP ? static_cast<void*>(REAL(v))
                                               : static_cast<void*>(INTEGER(v)));
}

// The forest of a request list: dims (nCases, nVars, nSets, m, nTrees,
// nClasses, 0 for a numeric response), status, left, right, var, point, x, setSize, and catCount for
// single-data-set trees (NULL for joint ones).
inline StoredForest forestOf(SEXP request, const char* routine) {
  storedForestRoutine() = routine;
  if (TYPEOF(request) != VECSXP) Rf_error("%s: a list is expected", routine);
  const int* dims = cellsOf<int>(request, "dims", 6);
  StoredForest f{};
  f.nCases = dims[0];
  f.nVars = dims[1];
  f.nSets = dims[2];
  f.m = dims[3];
  f.nTrees = dims[4];
  f.nClasses = dims[5];
  if (f.nCases < 0 || f.nVars < 1 || f.nSets < 1 || f.m < 1 || f.nTrees < 0 ||
      f.nClasses < 0)
    Rf_error("%s: 'dims' out of range", routine);
  const Index cells = static_cast<Index>(f.m) * f.nTrees;
  SEXP cat = element(request, "catCount");
  f.catCount = Rf_isNull(cat) ? nullptr : cellsOf<int>(request, "catCount", f.nVars);
  if (f.catCount && f.nSets != 1) Rf_error("%s: single trees have one data set", routine);
  f.status = cellsOf<int>(request, "status", cells * f.nSets);
  f.left = cellsOf<int>(request, "left", cells);
  f.right = cellsOf<int>(request, "right", cells);
  f.var = cellsOf<int>(request, "var", cells);
  f.point = cellsOf<double>(request, "point", cells * f.nSets);
  f.x = cellsOf<double>(request, "x", static_cast<Index>(f.nCases) * f.nVars * f.nSets);
  f.setSize = cellsOf<int>(request, "setSize", f.nSets);
  for (int s = 0; s < f.nSets; ++s)
    if (f.setSize[s] < 0 || f.setSize[s] > f.nCases)
      Rf_error("%s: 'setSize' out of range", routine);
  return f;
}

inline int threadsOf(SEXP request) { return Rf_asInteger(element(request, "threads")); }

}  // namespace talvo

#endif
