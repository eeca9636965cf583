// The R layer's calls for stored trees of a class response: the leaves'
// class counts after growth, and the class shares and votes of any cases.
// Single-data-set and joint trees are read in the layouts the growers write
// them (see stored_trees.cpp); the walk is the family's, the rest is
// class_votes.h.
#include <cstring>
#include <vector>

#include <Rinternals.h>

#include "engine/class_scan.h"
#include "engine/class_votes.h"
#include "engine/host.h"
#include "engine/tree_walk.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"
#include "stored_forest.h"

using namespace talvo;

namespace {

// The request's forest, which must be one of a class response.
StoredForest classForestOf(SEXP request) {
  const StoredForest f = forestOf(request);
  if (f.nClasses < 2 || f.nClasses > MaxClasses)
    Rf_error("class forest call: 'dims' out of range");
  return f;
}

const R_xlen_t CasesPerBlock = 2048;

}  // namespace

extern "C" {

// The class counts of every node of every tree (zero at inner nodes),
// cells k + nClasses * (node + m * (s + nSets * t)), from the request's
// forest, the 0-based class of case c of data set s ('classCode', at
// s + nSets * c) and the times it was drawn for tree t ('inBag', at
// c + nCases * (s + nSets * t)). Trees are counted on threads of their own.
SEXP Iface_classLeafCounts(SEXP request) {
  const StoredForest f = classForestOf(request);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  const int* classCode = cellsOf<int>(request, "classCode", perCase);
  const int* inBag = cellsOf<int>(request, "inBag", perCase * f.nTrees);
  for (Index i = 0; i < perCase; ++i)
    if (classCode[i] < 0 || classCode[i] >= f.nClasses)
      Rf_error("class forest call: 'classCode' element %lld is not a class",
               static_cast<long long>(i) + 1);
  const Index cells = static_cast<Index>(f.nClasses) * f.m * f.nSets * f.nTrees;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, cells));
  int* counts = INTEGER(out);
  const int threads = usableThreads(threadsOf(request));
  int firstFault = 0;
  guardedCall([&] {
    for (Index i = 0; i < cells; ++i) counts[i] = 0;
    // each data set's classes by case, as countLeafClasses reads them
    std::vector<int> codes(perCase);
    for (int s = 0; s < f.nSets; ++s)
      for (int c = 0; c < f.nCases; ++c)
        codes[c + static_cast<Index>(f.nCases) * s] = classCode[s + static_cast<Index>(f.nSets) * c];
    std::vector<int> fault(f.nTrees > 0 ? f.nTrees : 1, 0);
    spreadItems(f.nTrees, threads, [&](Index t) {
      for (int s = 0; s < f.nSets && !fault[t]; ++s)
        fault[t] = countLeafClasses(
            f.cases(s), [&](int c) { return f.leafOf(static_cast<int>(t), s, c); },
            inBag + f.bagCell(static_cast<int>(t), s, 0),
            codes.data() + static_cast<Index>(f.nCases) * s, f.nClasses,
            counts + f.nClasses * static_cast<Index>(f.m) * (s + static_cast<Index>(f.nSets) * t));
    });
    for (int t = f.nTrees - 1; t >= 0; --t)
      if (fault[t]) firstFault = t + 1;
  });
  if (firstFault) Rf_error("class forest call: tree %d could not be walked", firstFault);
  UNPROTECT(1);
  return out;
}

// The class shares and votes of the request's cases summed over its trees,
// tree after tree, from 'counts' (as Iface_classLeafCounts gives them) and
// 'start', a list(share, votes, used) of the sums so far or NULL: share
// (double) and votes (int) at k + nClasses * (s + nSets * c), used (int, the
// trees that counted) at s + nSets * c. Where 'skip' is not NULL (in-bag
// counts laid out as Iface_classLeafCounts reads them), tree t leaves out the
// cases it was grown on. With perTree TRUE, also 'vote': each tree's vote,
// the 1-based class, at s + nSets * (c + nCases * t), 0 where left out.
// Returns list(share, votes, used, vote).
SEXP Iface_classShares(SEXP request) {
  const StoredForest f = classForestOf(request);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  const int* counts = cellsOf<int>(request, "counts",
                                   static_cast<Index>(f.nClasses) * f.m * f.nSets * f.nTrees);
  SEXP skipValue = element(request, "skip");
  const int* skip = Rf_isNull(skipValue) ? nullptr : cellsOf<int>(request, "skip", perCase * f.nTrees);
  SEXP start = element(request, "start");
  const bool perTree = Rf_asLogical(element(request, "perTree")) == TRUE;
  const Index shareCells = perCase * f.nClasses;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"share", "votes", "used", "vote"};
  for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, shareCells));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, shareCells));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, perCase));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, perTree ? perCase * f.nTrees : 0));
  double* share = REAL(VECTOR_ELT(out, 0));
  int* votes = INTEGER(VECTOR_ELT(out, 1));
  int* used = INTEGER(VECTOR_ELT(out, 2));
  int* vote = INTEGER(VECTOR_ELT(out, 3));
  if (Rf_isNull(start)) {
    for (Index i = 0; i < shareCells; ++i) share[i] = 0.0, votes[i] = 0;
    for (Index i = 0; i < perCase; ++i) used[i] = 0;
  } else {
    const double* s0 = cellsOf<double>(start, "share", shareCells);
    const int* v0 = cellsOf<int>(start, "votes", shareCells);
    const int* u0 = cellsOf<int>(start, "used", perCase);
    for (Index i = 0; i < shareCells; ++i) share[i] = s0[i], votes[i] = v0[i];
    for (Index i = 0; i < perCase; ++i) used[i] = u0[i];
  }
  for (Index i = 0; i < (perTree ? perCase * f.nTrees : 0); ++i) vote[i] = 0;
  const Index blocks = (f.nCases + CasesPerBlock - 1) / CasesPerBlock;
  const int threads = usableThreads(threadsOf(request));
  int firstFault = 0;
  guardedCall([&] {
    std::vector<int> fault(blocks > 0 ? blocks : 1, 0);
    spreadItems(blocks, threads, [&](Index b) {
      const int from = static_cast<int>(b * CasesPerBlock);
      const int to = static_cast<int>(from + CasesPerBlock < f.nCases ? from + CasesPerBlock : f.nCases);
      for (int t = 0; t < f.nTrees && !fault[b]; ++t)
        for (int s = 0; s < f.nSets; ++s)
          for (int c = from; c < to && c < f.cases(s); ++c) {
            if (skip && skip[f.bagCell(t, s, c)] != 0) continue;
            const int leaf = f.leafOf(t, s, c);
            if (leaf < 0) {
              fault[b] = t + 1;
              break;
            }
            const Index cell = s + static_cast<Index>(f.nSets) * c;
            const int* count = f.leafCounts(counts, t, s, leaf);
            addLeafShares(count, f.nClasses, share + cell * f.nClasses,
                          votes + cell * f.nClasses);
            ++used[cell];
            if (perTree) vote[cell + perCase * t] = leafVote(count, f.nClasses) + 1;
          }
    });
    for (Index b = 0; b < blocks; ++b)
      if (fault[b] && (!firstFault || fault[b] < firstFault)) firstFault = fault[b];
  });
  if (firstFault) Rf_error("class forest call: tree %d could not be walked", firstFault);
  UNPROTECT(2);
  return out;
}

}  // extern "C"
