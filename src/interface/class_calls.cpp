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
#include "engine/oob_increases.h"
#include "engine/tree_walk.h"
#include "engine/uniform_source.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"
#include "stored_forest.h"

using namespace talvo;

namespace {

// The request's forest, which must be one of a class response.
StoredForest classForestOf(SEXP request, const char* routine, bool counts) {
  const StoredForest f = forestOf(request, routine, counts);
  if (f.nClasses < 2 || f.nClasses > MaxClasses)
    Rf_error("%s: 'dims' out of range", routine);
  return f;
}

const R_xlen_t CasesPerBlock = 2048;

// Each item of a call's work (a tree, a block of cases) records in fault[item]
// the 1-based number of the first tree whose walk it could not finish, or 0.
// Returns the first such tree of all, or 0.
int firstFaultedTree(const std::vector<int>& fault) {
  int first = 0;
  for (int tree : fault)
    if (tree && (!first || tree < first)) first = tree;
  return first;
}

// R's error for that tree, raised outside guardedCall, where the call's own
// memory is gone.
void stopIfFaulted(int tree) {
  if (tree) Rf_error("%s: tree %d could not be walked", storedForestRoutine(), tree);
}

// A tree's loss at a case of class y whose leaf holds count: misclassified
// by the leaf's vote (1) or not (0), or the Brier score of the leaf's shares,
// sum_k (share_k - [k == y])^2, added in class order.
double classLoss(bool brier, const int* count, int nClasses, int y) {
  if (!brier) return leafVote(count, nClasses) == y ? 0.0 : 1.0;
  int total = 0;
  for (int k = 0; k < nClasses; ++k) total += count[k];
  double sum = 0.0;
  for (int k = 0; k < nClasses; ++k) {
    const double share =
        total > 0 ? static_cast<double>(count[k]) / total : 1.0 / nClasses;
    const double e = share - (k == y ? 1.0 : 0.0);
    sum += e * e;
  }
  return sum;
}

// One thread's scratch for the shuffles: a copy of the cases, restored as
// it goes.
struct ShuffleMemory {
  std::vector<double> work, shuffled;
  std::vector<int> flag, oob;
  std::vector<int> recount;  // the second loss's count of trees, unused
  ShuffleScratch scratch;
  ShuffleMemory(const double* x, Index total, int nCases, int nSets)
      : work(x, x + total), shuffled(nCases > 0 ? nCases : 1),
        flag(nCases > 0 ? nCases : 1), oob(nCases > 0 ? nCases : 1),
        recount(nSets) {
    scratch = ShuffleScratch{work.data(), shuffled.data(), flag.data(),
                             CaseList{oob.data()}};
  }
};

}  // namespace

extern "C" {

// The class counts of every node of every tree (zero at inner nodes),
// cells k + nClasses * (node + m * (s + nSets * t)), from the request's
// forest, the 0-based class of case c of data set s ('classCode', at
// s + nSets * c) and the times it was drawn for tree t ('inBag', at
// c + nCases * (s + nSets * t)). Trees are counted on threads of their own.
SEXP Iface_classLeafCounts(SEXP request) {
  const StoredForest f = classForestOf(request, "Iface_classLeafCounts", false);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  const int* classCode = cellsOf<int>(request, "classCode", perCase);
  const int* inBag = cellsOf<int>(request, "inBag", perCase * f.nTrees);
  for (Index i = 0; i < perCase; ++i)
    if (classCode[i] < 0 || classCode[i] >= f.nClasses)
      Rf_error("%s: 'classCode' element %lld is not a class", storedForestRoutine(),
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
        if (countLeafClasses(
                f.cases(s), [&](int c) { return f.leafOf(static_cast<int>(t), s, c); },
                inBag + f.bagCell(static_cast<int>(t), s, 0),
                codes.data() + static_cast<Index>(f.nCases) * s, f.nClasses,
                counts + f.nClasses * static_cast<Index>(f.m) *
                             (s + static_cast<Index>(f.nSets) * t)))
          fault[t] = static_cast<int>(t) + 1;
    });
    firstFault = firstFaultedTree(fault);
  });
  stopIfFaulted(firstFault);
  UNPROTECT(1);
  return out;
}

// The class shares and votes of the request's cases summed over its trees,
// tree after tree, from the trees' leaf counts (as Iface_classLeafCounts
// gives them, in trees$class_count) and
// 'start', a list(share, votes, used) of the sums so far or NULL: share
// (double) and votes (int) at k + nClasses * (s + nSets * c), used (int, the
// trees that counted) at s + nSets * c. Where 'skip' is not NULL (in-bag
// counts laid out as Iface_classLeafCounts reads them), tree t leaves out the
// cases it was grown on. With perTree TRUE, also 'vote': each tree's vote,
// the 1-based class, at s + nSets * (c + nCases * t), 0 where left out; with
// keepLeaves TRUE, 'leaf': the 1-based leaf each tree's counted cases
// reached, laid out as 'vote' (else empty). Returns list(share, votes, used,
// vote, leaf).
SEXP Iface_classShares(SEXP request) {
  const StoredForest f = classForestOf(request, "Iface_classShares", true);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  SEXP skipValue = element(request, "skip");
  const int* skip = Rf_isNull(skipValue) ? nullptr : cellsOf<int>(request, "skip", perCase * f.nTrees);
  SEXP start = element(request, "start");
  const bool perTree = Rf_asLogical(element(request, "perTree")) == TRUE;
  const bool keepLeaves = Rf_asLogical(element(request, "keepLeaves")) == TRUE;
  const Index shareCells = perCase * f.nClasses;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* labels[] = {"share", "votes", "used", "vote", "leaf"};
  for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, shareCells));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, shareCells));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, perCase));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, perTree ? perCase * f.nTrees : 0));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, keepLeaves ? perCase * f.nTrees : 0));
  double* share = REAL(VECTOR_ELT(out, 0));
  int* votes = INTEGER(VECTOR_ELT(out, 1));
  int* used = INTEGER(VECTOR_ELT(out, 2));
  int* vote = INTEGER(VECTOR_ELT(out, 3));
  int* leafOut = INTEGER(VECTOR_ELT(out, 4));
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
  for (Index i = 0; i < (keepLeaves ? perCase * f.nTrees : 0); ++i) leafOut[i] = 0;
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
            const int* count = f.leafCounts(t, s, leaf);
            addLeafShares(count, f.nClasses, share + cell * f.nClasses,
                          votes + cell * f.nClasses);
            ++used[cell];
            if (perTree) vote[cell + perCase * t] = leafVote(count, f.nClasses) + 1;
            if (keepLeaves) leafOut[cell + perCase * t] = leaf + 1;
          }
    });
    firstFault = firstFaultedTree(fault);
  });
  stopIfFaulted(firstFault);
  UNPROTECT(2);
  return out;
}

// The permutation importance of the request's trees for a class response:
// per tree, data set and variable, the growth of the tree's mean out-of-bag
// misclassification (the decrease of its accuracy) and of its mean Brier
// score when the variable's out-of-bag values are shuffled, the shuffles
// drawn from the tree's stream as the regression growers draw them after
// growth. 'streams' (7 x nTrees ints) holds each tree's state after growth;
// the trees' leaf counts as for Iface_classShares, 'classCode' and 'inBag'
// as for Iface_classLeafCounts. Returns
// list(error, errorOwn, brier, brierOwn, used): the increases [nVars, nSets,
// nTrees] (0, resp. NaN in the own tables, for a data set without out-of-bag
// cases) and used [nSets, nTrees], 1 where the tree had out-of-bag cases.
SEXP Iface_classPermutation(SEXP request) {
  const StoredForest f = classForestOf(request, "Iface_classPermutation", true);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  const int* classCode = cellsOf<int>(request, "classCode", perCase);
  const int* inBag = cellsOf<int>(request, "inBag", perCase * f.nTrees);
  const int* streams = cellsOf<int>(request, "streams", 7 * static_cast<Index>(f.nTrees));
  const int threads = usableThreads(threadsOf(request));
  const Index table = static_cast<Index>(f.nVars) * f.nSets;
  const char* labels[] = {"error", "errorOwn", "brier", "brierOwn", "used"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  for (int i = 0; i < 5; ++i) {
    SET_STRING_ELT(names, i, Rf_mkChar(labels[i]));
    SET_VECTOR_ELT(out, i, i < 4 ? Rf_allocVector(REALSXP, table * f.nTrees)
                                 : Rf_allocVector(INTSXP, f.nSets * static_cast<Index>(f.nTrees)));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  double* table0[4];
  for (int i = 0; i < 4; ++i) table0[i] = REAL(VECTOR_ELT(out, i));
  int* used = INTEGER(VECTOR_ELT(out, 4));
  for (Index i = 0; i < table * f.nTrees; ++i) table0[0][i] = table0[2][i] = 0.0;
  for (Index i = 0; i < f.nSets * static_cast<Index>(f.nTrees); ++i) used[i] = 0;
  int firstFault = 0;
  guardedCall([&] {
    const Index total = static_cast<Index>(f.nCases) * f.nVars * f.nSets;
    WorkerPool pool(f.nTrees > 1 ? threads : 1);
    std::vector<ShuffleMemory> kits;
    kits.reserve(pool.size());
    for (int i = 0; i < pool.size(); ++i) kits.emplace_back(f.x, total, f.nCases, f.nSets);
    std::vector<int> fault(f.nTrees > 0 ? f.nTrees : 1, 0);
    auto task = [&](int t, int worker) {
      const Index tm = static_cast<Index>(t) * f.m;
      for (int loss = 0; loss < 2; ++loss) {
        const bool brier = loss == 1;
        // both losses shuffle alike, from the same state
        LecuyerUniforms draws(streams + 7 * static_cast<Index>(t) + 1);
        const auto leafLoss = [&](int s, int leaf, int c) {
          return classLoss(brier, f.leafCounts(t, s, leaf), f.nClasses,
                           classCode[s + static_cast<Index>(f.nSets) * c]);
        };
        double* inc = table0[2 * loss] + table * t;
        double* own = table0[2 * loss + 1] + table * t;
        int* treesUsed = brier ? kits[worker].recount.data()
                               : used + static_cast<Index>(f.nSets) * t;
        WalkOutcome outcome;
        if (f.catCount)
          singleTreeLossIncreases(f.x, f.nCases, f.nVars, f.m, f.catCount,
                                  f.left + tm, f.right + tm, f.status + tm,
                                  f.point + tm, f.var + tm, inBag + f.bagCell(t, 0, 0),
                                  t, kits[worker].scratch, inc, own, treesUsed,
                                  outcome, leafLoss, draws);
        else
          jointTreeLossIncreases(f.x, f.nCases, f.nVars, f.nSets, f.m, f.setSize,
                                 f.left + tm, f.right + tm,
                                 f.status + tm * f.nSets, f.point + tm * f.nSets,
                                 f.var + tm, inBag + f.bagCell(t, 0, 0), t,
                                 kits[worker].scratch, inc, own, treesUsed,
                                 outcome, leafLoss, draws);
        if (outcome.fault) fault[t] = t + 1;
      }
    };
    pool.run(f.nTrees, task);
    firstFault = firstFaultedTree(fault);
  });
  stopIfFaulted(firstFault);
  UNPROTECT(2);
  return out;
}

}  // extern "C"
