// Sums over the trees in tree order, for the R layer: each tree's column
// added to the running sums one tree after another, in the same double (or
// integer) additions as R's own vector arithmetic would make, without R's
// temporary vector per tree. Each case's sum is its own chain of additions,
// so blocks of cases are summed on threads of their own, with the same
// additions in the same order.
#include <Rinternals.h>

#include "engine/worker_pool.h"
#include "interface_entry_points.h"

namespace {

// Cases per block: a block's running sums stay in the cache while every
// tree's column of it is added.
const R_xlen_t CasesPerBlock = 4096;

// Runs sum(from, to) over blocks of the cases 0 .. cases-1, on up to
// threads threads when there is enough to add.
// The threads argument of routine: one integer of at least 1.
int threadsOf(SEXP threads, const char* routine) {
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("%s: 'threads' must be one integer of at least 1", routine);
  return INTEGER(threads)[0];
}

template <class Sum>
void sumInBlocks(R_xlen_t cases, R_xlen_t trees, int threads, Sum sum) {
  const R_xlen_t blocks = (cases + CasesPerBlock - 1) / CasesPerBlock;
  const bool spread = blocks > 1 && static_cast<double>(cases) * trees > 1e6;
  const int use = spread ? talvo::usableThreads(threads) : 1;
  talvo::spreadItems(blocks, use, [&](talvo::Index b) {
    const R_xlen_t from = b * CasesPerBlock;
    sum(from, from + CasesPerBlock < cases ? from + CasesPerBlock : cases);
  });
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
    sumInBlocks(per, trees, threads, [&](R_xlen_t from, R_xlen_t to) {
      for (R_xlen_t i = from; i < to; ++i) sum[i] = first[i];
      for (R_xlen_t t = 0; t < trees; ++t) {
        if (counts) {
          const int* column = counts + t * per;
          for (R_xlen_t i = from; i < to; ++i)
            sum[i] = sum[i] + static_cast<double>(column[i]);
        } else {
          const double* column = values + t * per;
          for (R_xlen_t i = from; i < to; ++i) sum[i] = sum[i] + column[i];
        }
      }
    });
    UNPROTECT(1);
    return out;
  }
  if (TYPEOF(start) == INTSXP && whole) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, per));
    int* sum = INTEGER(out);
    const int* first = INTEGER(start);
    const int* x = TYPEOF(columns) == INTSXP ? INTEGER(columns) : LOGICAL(columns);
    // counts of trees: far below the integer range, and never NA
    sumInBlocks(per, trees, threads, [&](R_xlen_t from, R_xlen_t to) {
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
  // each block of cases counts from start's values, so a block run again
  // gives the same counts
  const double* realStart = realCount ? REAL(start) : nullptr;
  const int* intStart = intCount ? INTEGER(start) : nullptr;
  sumInBlocks(nCases, trees * nSets, threads, [&](R_xlen_t from, R_xlen_t to) {
    for (R_xlen_t i = from * nSets; i < to * nSets; ++i) {
      if (realCount) realCount[i] = realStart[i];
      else intCount[i] = intStart[i];
    }
    for (R_xlen_t t = 0; t < trees; ++t)
      for (int s = 0; s < nSets; ++s) {
        const int* column = bag + (t * nSets + s) * nCases;
        const R_xlen_t end = to < size[s] ? to : size[s];
        if (realCount) {
          for (R_xlen_t c = from; c < end; ++c)
            if (column[c] == 0) realCount[s + nSets * c] = realCount[s + nSets * c] + 1.0;
        } else {
          for (R_xlen_t c = from; c < end; ++c)
            if (column[c] == 0) ++intCount[s + nSets * c];
        }
      }
  });
  UNPROTECT(1);
  return out;
}
