// Sums over the trees in tree order, for the R layer: each tree's column
// added to the running sums one tree after another, in the same double (or
// integer) additions as R's own vector arithmetic would make, without R's
// temporary vector per tree.
#include <Rinternals.h>

#include "interface_entry_points.h"

extern "C" SEXP Iface_sumInTreeOrder(SEXP start, SEXP columns) {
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
    const double* from = REAL(start);
    for (R_xlen_t i = 0; i < per; ++i) sum[i] = from[i];
    for (R_xlen_t t = 0; t < trees; ++t) {
      if (whole) {
        // whole columns hold counts or flags, never NA
        const int* column =
            (TYPEOF(columns) == INTSXP ? INTEGER(columns) : LOGICAL(columns)) + t * per;
        for (R_xlen_t i = 0; i < per; ++i)
          sum[i] = sum[i] + static_cast<double>(column[i]);
      } else {
        const double* column = REAL(columns) + t * per;
        for (R_xlen_t i = 0; i < per; ++i) sum[i] = sum[i] + column[i];
      }
    }
    UNPROTECT(1);
    return out;
  }
  if (TYPEOF(start) == INTSXP && whole) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, per));
    int* sum = INTEGER(out);
    const int* from = INTEGER(start);
    const int* x = TYPEOF(columns) == INTSXP ? INTEGER(columns) : LOGICAL(columns);
    for (R_xlen_t i = 0; i < per; ++i) sum[i] = from[i];
    // counts of trees: far below the integer range, and never NA
    for (R_xlen_t t = 0; t < trees; ++t) {
      const int* column = x + t * per;
      for (R_xlen_t i = 0; i < per; ++i) sum[i] += column[i];
    }
    UNPROTECT(1);
    return out;
  }
  Rf_error("Iface_sumInTreeOrder: integer sums take integer or logical columns");
}
