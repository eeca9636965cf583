// The R layer's sums over the trees in tree order (see engine/tree_order_sums.h),
// without R's temporary vector per tree.
#include <Rinternals.h>

#include "interface_entry_points.h"
#include "engine/tree_order_sums.h"

namespace {

// The threads argument of routine: one integer of at least 1.
int threadsOf(SEXP threads, const char* routine) {
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("%s: 'threads' must be one integer of at least 1", routine);
  return INTEGER(threads)[0];
}

}  // namespace

extern "C" SEXP Iface_sumInTreeOrder(SEXP start, SEXP columns, SEXP threadCount) {
  const int threads = threadsOf(threadCount, "Iface_sumInTreeOrder");
  const R_xlen_t per = Rf_xlength(start);
  const R_xlen_t total = Rf_xlength(columns);
  if (per == 0 || total % per != 0)
    Rf_error("Iface_sumInTreeOrder: %lld values do not make columns of %lld",
             static_cast<long long>(total), static_cast<long long>(per));
  const R_xlen_t trees = total / per;
  const bool whole = TYPEOF(columns) == INTSXP || TYPEOF(columns) == LGLSXP;
  if (TYPEOF(start) == REALSXP && (whole || TYPEOF(columns) == REALSXP)) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, per));
    double* sum = REAL(out);
    const double* first = REAL(start);
    // whole columns hold counts or flags, never NA
    const int* counts = !whole ? nullptr
                        : TYPEOF(columns) == INTSXP ? INTEGER(columns) : LOGICAL(columns);
    const double* values = whole ? nullptr : REAL(columns);
    if (counts)
      talvo::addColumnsInTreeOrder(sum, first, counts, per, trees, threads);
    else
      talvo::addColumnsInTreeOrder(sum, first, values, per, trees, threads);
    UNPROTECT(1);
    return out;
  }
  if (TYPEOF(start) == INTSXP && whole) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, per));
    int* sum = INTEGER(out);
    const int* first = INTEGER(start);
    const int* x = TYPEOF(columns) == INTSXP ? INTEGER(columns) : LOGICAL(columns);
    // counts of trees: far below the integer range, and never NA
    talvo::sumInBlocks(per, trees, threads, [&](R_xlen_t from, R_xlen_t to) {
      for (R_xlen_t i = from; i < to; ++i) sum[i] = first[i];
      for (R_xlen_t t = 0; t < trees; ++t) {
        const int* column = x + t * per;
        for (R_xlen_t i = from; i < to; ++i) sum[i] += column[i];
      }
    });
    UNPROTECT(1);
    return out;
  }
  Rf_error("Iface_sumInTreeOrder: integer sums take integer or logical columns");
}

// start plus, tree after tree, one for every case that the tree left out of
// bag: inBag holds the trees' in-bag counts, case c of data set s of tree t
// at c + nCases*(s + nSets*t); the counts are laid out as the joint
// predictions, s + nSets*c (one data set: c); cases at or beyond their data
// set's size are never counted.
extern "C" SEXP Iface_countOutOfBag(SEXP start, SEXP inBag, SEXP setSize,
                                    SEXP threadCount) {
  const int threads = threadsOf(threadCount, "Iface_countOutOfBag");
  const int nSets = Rf_length(setSize);
  const R_xlen_t per = Rf_xlength(start);
  if (TYPEOF(inBag) != INTSXP || TYPEOF(setSize) != INTSXP || nSets < 1 || per < 1 ||
      per % nSets != 0 || Rf_xlength(inBag) % per != 0 ||
      (TYPEOF(start) != REALSXP && TYPEOF(start) != INTSXP))
    Rf_error("Iface_countOutOfBag: the counts do not fit the in-bag counts");
  const R_xlen_t nCases = per / nSets;
  const R_xlen_t trees = Rf_xlength(inBag) / per;
  const int* size = INTEGER(setSize);
  for (int s = 0; s < nSets; ++s)
    if (size[s] < 0 || size[s] > nCases)
      Rf_error("Iface_countOutOfBag: set size %d out of range", size[s]);
  SEXP out = PROTECT(Rf_duplicate(start));
  const int* bag = INTEGER(inBag);
  double* realCount = TYPEOF(out) == REALSXP ? REAL(out) : nullptr;
  int* intCount = realCount ? nullptr : INTEGER(out);
  if (realCount)
    talvo::countOutOfBagInto(realCount, REAL(start), bag, nCases, nSets, size, trees, threads);
  else
    talvo::countOutOfBagInto(intCount, INTEGER(start), bag, nCases, nSets, size, trees, threads);
  UNPROTECT(1);
  return out;
}
