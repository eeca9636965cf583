// The stored trees of a forest, read by every call that walks them (class
// counts, shares and votes, prediction sums, per-tree predictions, the
// permutation importance) through one reader, readStoredTrees().
//
// A fit keeps its trees in one of two forms:
//  - grown: the layouts the growers write (see stored_trees.cpp): left,
//    right and var with m rows per tree, status and value with m rows per
//    data set and tree, point with nSets values per node and tree (point of
//    node k of data set s at s + nSets * k within a tree), and for a class
//    response class_count [K, m, nSets, trees];
//  - packed (packTrees below): what a prediction reads and nothing else,
//    the doubles in byte planes, which is what R's serialization compresses
//    well. The reader expands it into the grown layouts, in memory kept
//    from call to call (see expansionMemory in stored_forest.cpp); inner
//    nodes then hold value 0 and no counts.
#ifndef TALVO_STORED_FOREST_H
#define TALVO_STORED_FOREST_H

#include <cstring>

#include <Rinternals.h>

#include "engine/tree_walk.h"

namespace talvo {

// A run of stored trees in the grown layouts.
struct StoredTrees {
  int m;       // node slots per tree
  int nTrees;
  const int* status;
  const double* value;
  const double* point;
  const int* left;
  const int* right;
  const int* var;
  const int* classCount;  // [K, m, nSets, trees], or null where not asked for
};

// What the caller knows of the trees it reads: their data sets and
// variables (the category counts of a single-data-set forest, null for
// joint trees), the number of classes whose leaf counts it needs (0: none),
// and the threads an expansion may use.
struct TreeReading {
  int nSets;
  int nVars;
  const int* catCount;
  int countClasses;
  int threads;
};

// The trees of the list `trees` in either form, checked for the types and
// lengths of their fields; a packed forest is also checked for every link
// a walk follows (children later in the tree and present in the split's
// data set, variables, category sets). Raises an R error naming the routine
// and the field. Owns nothing that an R error could leak: an expansion is
// valid until the next call of the reader.
StoredTrees readStoredTrees(SEXP trees, const char* routine, const TreeReading& how);

// Trees in the grown form packed, as a new R list (see stored_forest.cpp),
// or R_NilValue where they are not in the form the growers leave (children
// numbered in the order the nodes split, nothing outside the trees'
// nodes): such trees stay as they are. nSets: the data sets the trees were
// grown on; nClasses: the classes of g.classCount (0: none). The trees are
// packed on up to 'threads' threads, each tree by one of them.
SEXP packTrees(const StoredTrees& g, int nSets, int nClasses, int threads = 1);

// A forest's stored trees and the cases they are asked about.
struct StoredForest : StoredTrees {
  const int* catCount;  // null for joint trees
  const double* x;      // single: row c at c*nVars; joint: (c*nSets + s)*nVars
  const int* setSize;   // cases of each data set (joint), at most nCases
  int nCases, nVars, nSets, nClasses;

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
  // The node values of data set s in tree t.
  const double* values(int t, int s) const {
    return value + static_cast<Index>(m) * (s + static_cast<Index>(nSets) * t);
  }
  // Cell of (case c, data set s, tree t) in the per-case layouts of the
  // in-bag counts.
  Index bagCell(int t, int s, int c) const {
    return c + static_cast<Index>(nCases) * (s + static_cast<Index>(nSets) * t);
  }
  const int* leafCounts(int t, int s, int leaf) const {
    return classCount +
           nClasses * (leaf + static_cast<Index>(m) * (s + static_cast<Index>(nSets) * t));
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

inline int threadsOf(SEXP request) { return Rf_asInteger(element(request, "threads")); }

// The forest of a request list: dims (nCases, nVars, nSets, nClasses, 0 for
// a numeric response), trees (either form), x, setSize, threads, and
// catCount for single-data-set trees (NULL for joint ones). With counts,
// the trees' leaf class counts are read too.
StoredForest forestOf(SEXP request, const char* routine, bool counts);

}  // namespace talvo

#endif
