// The R layer's prediction with the stored trees of a numeric response: each
// case's sum over the trees formed as the walk goes, so that memory grows
// with the cases and not with cases times trees.
//
// The sums are those predict() has always formed from the per-tree
// predictions: R's row sums add a row in long double, column after column,
// and round once; the joint forest's prediction adds such sums of runs of
// `chunk` trees to a double running sum, run after run. The cases are cut
// into a few long ranges walked on threads of their own; a range walks the
// trees in tree order, each tree for all its cases while the tree is in the
// cache.
#include <vector>

#include <Rinternals.h>

#include "engine/host.h"
#include "engine/tree_walk.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"
#include "stored_forest.h"

using namespace talvo;

namespace {

// Ranges hold at least this many cases, and there are at most two per
// thread: every range reads every tree once.
const int LeastCasesPerRange = 4096;

}  // namespace

// The sums over the request's trees (either stored form) of the values of
// the leaves its cases reach: `sum` at
// s + nSets * c, 0 for cases at or beyond their data set's size. `chunk`
// trees (all of them where 0) are added in long double and rounded before
// the next run's sum is added. With perTree TRUE also `every`, each tree's
// value at s + nSets * (c + nCases * t), 0 where not walked. Returns
// list(sum, every).
extern "C" SEXP Iface_predictionSums(SEXP request) {
  const StoredForest f = forestOf(request, "Iface_predictionSums", false);
  const Index perCase = static_cast<Index>(f.nSets) * f.nCases;
  const int chunkAsked = Rf_asInteger(element(request, "chunk"));
  const int chunk = chunkAsked > 0 && chunkAsked < f.nTrees ? chunkAsked : f.nTrees;
  const bool perTree = Rf_asLogical(element(request, "perTree")) == TRUE;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("sum"));
  SET_STRING_ELT(names, 1, Rf_mkChar("every"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, perCase));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, perTree ? perCase * f.nTrees : 0));
  double* sum = REAL(VECTOR_ELT(out, 0));
  double* every = REAL(VECTOR_ELT(out, 1));
  const int threads = usableThreads(threadsOf(request));
  const Index wanted = threads > 1 ? 2 * static_cast<Index>(threads) : 1;
  Index perRange = (f.nCases + wanted - 1) / wanted;
  if (perRange < LeastCasesPerRange) perRange = LeastCasesPerRange;
  const Index ranges = (f.nCases + perRange - 1) / perRange;
  int firstFault = 0;
  guardedCall([&] {
    std::vector<int> fault(ranges > 0 ? ranges : 1, 0);
    // per case its running sum in long double and its leaf in the tree
    std::vector<long double> runs(f.nCases);
    std::vector<int> leaves(f.nCases);
    spreadItems(ranges, threads, [&](Index r) {
      const int from = static_cast<int>(r * perRange);
      const int to = static_cast<int>(from + perRange < f.nCases ? from + perRange : f.nCases);
      // a range writes all its cells, so that it may run again
      for (int c = from; c < to; ++c)
        for (int s = 0; s < f.nSets; ++s) {
          sum[s + f.nSets * static_cast<Index>(c)] = 0.0;
          for (int t = 0; t < (perTree ? f.nTrees : 0); ++t)
            every[s + f.nSets * (c + static_cast<Index>(f.nCases) * t)] = 0.0;
        }
      fault[r] = 0;
      for (int s = 0; s < f.nSets && !fault[r]; ++s) {
        const int end = to < f.cases(s) ? to : f.cases(s);
        if (end <= from) continue;
        const int count = end - from;
        for (int first = 0; first < f.nTrees && !fault[r]; first += chunk) {
          const int last = first + chunk < f.nTrees ? first + chunk : f.nTrees;
          long double* run = runs.data() + from;
          int* leaf = leaves.data() + from;
          for (int i = 0; i < count; ++i) run[i] = 0.0L;
          for (int t = first; t < last; ++t) {
            if (f.leavesOf(t, s, from, count, leaf) < 0) {
              fault[r] = t + 1;
              break;
            }
            const double* leafValue = f.values(t, s);
            for (int i = 0; i < count; ++i) run[i] += leafValue[leaf[i]];
            if (perTree) {
              double* column = every + s + f.nSets * (from + static_cast<Index>(f.nCases) * t);
              for (int i = 0; i < count; ++i) column[f.nSets * static_cast<Index>(i)] = leafValue[leaf[i]];
            }
          }
          double* total = sum + s + f.nSets * static_cast<Index>(from);
          for (int i = 0; i < count; ++i) {
            double& cell = total[f.nSets * static_cast<Index>(i)];
            cell = cell + static_cast<double>(run[i]);
          }
        }
      }
    });
    for (Index r = 0; r < ranges; ++r)
      if (fault[r] && (!firstFault || fault[r] < firstFault)) firstFault = fault[r];
  });
  if (firstFault) Rf_error("prediction: tree %d could not be walked", firstFault);
  UNPROTECT(2);
  return out;
}
