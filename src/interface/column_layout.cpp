// The predictors of the R layer's data sets laid out as the growers read
// them, in one pass over the values, with the count of the non-finite values
// of every column (which the R layer turns into its messages). R would make
// the layout in several passes: a logical copy of the data for the check, a
// transposed copy, and for joint data sets a strided assignment per column.
#include <cmath>
#include <type_traits>

#include <Rinternals.h>

#include "engine/host.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"

namespace {

// One source column: its values and their type (double, integer or logical).
struct SourceColumn {
  int type;  // TYPEOF(): REALSXP, INTSXP or LGLSXP
  const void* values;
};

// Cases of one data set laid out by one thread at a time.
const R_xlen_t BlockCases = 8192;
// Below this many cells the layout is not worth starting threads for.
const R_xlen_t ThreadedCells = R_xlen_t(1) << 18;

// Cases and variables handled together: a tile's destination cells (one
// line per case) and its source cells (a run per variable) stay in the
// first-level cache while the tile is transposed.
const R_xlen_t TileCases = 64;
const int TileVars = 32;

bool isMissing(double v) { return !std::isfinite(v); }
bool isMissing(int v) { return v == NA_INTEGER; }  // NA of integers and logicals

// Cases first .. end-1 of one column into every stride-th cell of out,
// counting the non-finite values. 'plusZero' adds zero to every value, as
// R's `x + 0` does (which turns -0 into +0).
template <class T>
int copyColumn(const T* from, R_xlen_t first, R_xlen_t end, double* out,
               R_xlen_t stride, bool plusZero) {
  int missing = 0;
  for (R_xlen_t i = first; i < end; ++i) {
    const T v = from[i];
    const bool absent = isMissing(v);
    missing += absent;
    // an integer's or logical's NA is a missing value, as R's as.double()
    // gives it, not the number its bits hold
    const double d = absent && !std::is_same<T, double>::value ? NA_REAL
                                                                : static_cast<double>(v);
    out[stride * i] = plusZero ? d + 0.0 : d;
  }
  return missing;
}

int copyColumn(const SourceColumn& c, R_xlen_t first, R_xlen_t end, double* out,
               R_xlen_t stride, bool plusZero) {
  if (c.type == REALSXP)
    return copyColumn(static_cast<const double*>(c.values), first, end, out, stride,
                      plusZero);
  return copyColumn(static_cast<const int*>(c.values), first, end, out, stride,
                    plusZero);
}

bool isColumnType(SEXP v) {
  return TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP || TYPEOF(v) == LGLSXP;
}

// The values of v from element offset on.
const void* valuesOf(SEXP v, R_xlen_t offset = 0) {
  if (TYPEOF(v) == REALSXP) return REAL(v) + offset;
  return (TYPEOF(v) == INTSXP ? INTEGER(v) : LOGICAL(v)) + offset;
}

// The columns of data set s in the order of the variables: order holds the
// 1-based source column of every variable (NULL: the source's own order).
// Raises an R error for a source that does not fit; nothing is owned yet.
void sourceColumns(SEXP set, SEXP order, int nVars, R_xlen_t nCases, int s,
                   SourceColumn* columns) {
  const bool matrix = isColumnType(set) && Rf_isMatrix(set);
  if (!matrix && TYPEOF(set) != VECSXP)
    Rf_error("Iface_layOutColumns: data set %d is neither a matrix nor a list", s + 1);
  const int width = matrix ? Rf_ncols(set) : Rf_length(set);
  if (matrix && Rf_nrows(set) != nCases)
    Rf_error("Iface_layOutColumns: data set %d has %d rows, not %lld", s + 1,
             Rf_nrows(set), static_cast<long long>(nCases));
  if (order == R_NilValue ? width != nVars
                          : TYPEOF(order) != INTSXP || Rf_length(order) != nVars)
    Rf_error("Iface_layOutColumns: the columns of data set %d do not match the variables",
             s + 1);
  for (int j = 0; j < nVars; ++j) {
    const int at = order == R_NilValue ? j : INTEGER(order)[j] - 1;
    if (at < 0 || at >= width)
      Rf_error("Iface_layOutColumns: data set %d has no column %d", s + 1, at + 1);
    if (matrix) {
      columns[j] = {TYPEOF(set), valuesOf(set, static_cast<R_xlen_t>(at) * nCases)};
    } else {
      SEXP v = VECTOR_ELT(set, at);
      if (!isColumnType(v) || Rf_xlength(v) != nCases)
        Rf_error("Iface_layOutColumns: column %d of data set %d is not a numeric "
                 "vector of %lld values", at + 1, s + 1, static_cast<long long>(nCases));
      columns[j] = {TYPEOF(v), valuesOf(v)};
    }
  }
}

// Cases first .. end-1 of one data set into out, whose case i starts at
// out + stride*i, tile by tile (cases beyond the data set's size nCases get
// zeros); missing[j] receives the non-finite count of variable j among them.
void layOutCases(const SourceColumn* columns, int nVars, R_xlen_t nCases,
                 R_xlen_t first, R_xlen_t end, double* out, R_xlen_t stride,
                 bool plusZero, int* missing) {
  for (int j = 0; j < nVars; ++j) missing[j] = 0;
  const R_xlen_t filled = end < nCases ? end : nCases;
  for (R_xlen_t from = first; from < filled; from += TileCases) {
    const R_xlen_t to = from + TileCases < filled ? from + TileCases : filled;
    for (int v0 = 0; v0 < nVars; v0 += TileVars) {
      const int v1 = v0 + TileVars < nVars ? v0 + TileVars : nVars;
      for (int j = v0; j < v1; ++j)
        missing[j] += copyColumn(columns[j], from, to, out + j, stride, plusZero);
    }
  }
  for (R_xlen_t i = filled > first ? filled : first; i < end; ++i)
    for (int j = 0; j < nVars; ++j) out[stride * i + j] = 0.0;
}

}  // namespace

extern "C" SEXP Iface_layOutColumns(SEXP sets, SEXP orders, SEXP setSize,
                                    SEXP nVarsArg, SEXP jointArg, SEXP plusZeroArg,
                                    SEXP threadsArg) {
  const int nSets = Rf_length(sets);
  if (TYPEOF(sets) != VECSXP || TYPEOF(orders) != VECSXP ||
      TYPEOF(setSize) != INTSXP || TYPEOF(plusZeroArg) != LGLSXP || nSets < 1 ||
      Rf_length(orders) != nSets || Rf_length(setSize) != nSets ||
      Rf_length(plusZeroArg) != nSets)
    Rf_error("Iface_layOutColumns: sets, orders, set sizes and plus-zero flags must "
             "be lists and vectors of the same length");
  if (TYPEOF(nVarsArg) != INTSXP || Rf_length(nVarsArg) != 1 ||
      INTEGER(nVarsArg)[0] < 0 || TYPEOF(jointArg) != LGLSXP ||
      Rf_length(jointArg) != 1 || LOGICAL(jointArg)[0] == NA_LOGICAL)
    Rf_error("Iface_layOutColumns: bad number of variables or layout flag");
  if (TYPEOF(threadsArg) != INTSXP || Rf_length(threadsArg) != 1)
    Rf_error("Iface_layOutColumns: threads must be one integer");
  const int nVars = INTEGER(nVarsArg)[0];
  const bool joint = LOGICAL(jointArg)[0] != 0;
  const int* plusZero = LOGICAL(plusZeroArg);
  if (!joint && nSets != 1)
    Rf_error("Iface_layOutColumns: the single layout takes one data set");
  const int* size = INTEGER(setSize);
  int nCases = 0;
  for (int s = 0; s < nSets; ++s) {
    if (size[s] < 0) Rf_error("Iface_layOutColumns: negative set size");
    if (size[s] > nCases) nCases = size[s];
  }
  // every source checked before anything is written
  SourceColumn* columns = reinterpret_cast<SourceColumn*>(
      R_alloc(static_cast<size_t>(nVars) * nSets + 1, sizeof(SourceColumn)));
  for (int s = 0; s < nSets; ++s)
    sourceColumns(VECTOR_ELT(sets, s), VECTOR_ELT(orders, s), nVars, size[s], s,
                  columns + static_cast<R_xlen_t>(nVars) * s);

  // single: a row per variable, case i at column i; joint: [nVars, nSets,
  // nCases], data set s's case i at [, s, i]
  const R_xlen_t caseStride = static_cast<R_xlen_t>(nVars) * nSets;
  SEXP x = PROTECT(Rf_allocVector(REALSXP, caseStride * nCases));
  SEXP missing = PROTECT(Rf_allocMatrix(INTSXP, nVars, nSets));
  double* out = REAL(x);
  // blocks of cases of every data set, on the threads; each block's counts
  // apart, added up afterwards
  const R_xlen_t blocks = (nCases + BlockCases - 1) / BlockCases;
  const R_xlen_t items = blocks * nSets;
  int* counts = reinterpret_cast<int*>(
      R_alloc(static_cast<size_t>(items) * nVars + 1, sizeof(int)));
  const int threads = caseStride * nCases >= ThreadedCells
                          ? talvo::usableThreads(INTEGER(threadsArg)[0]) : 1;
  talvo::guardedCall([&] {
    talvo::spreadItems(items, threads, [&](talvo::Index item) {
      const int s = static_cast<int>(item / blocks);
      const R_xlen_t first = (item % blocks) * BlockCases;
      const R_xlen_t end = first + BlockCases < nCases ? first + BlockCases : nCases;
      layOutCases(columns + static_cast<R_xlen_t>(nVars) * s, nVars, size[s], first, end,
                  out + static_cast<R_xlen_t>(nVars) * s, caseStride, plusZero[s] == TRUE,
                  counts + item * nVars);
    });
  });
  int* total = INTEGER(missing);
  for (int s = 0; s < nSets; ++s)
    for (int j = 0; j < nVars; ++j) {
      int sum = 0;
      for (R_xlen_t b = 0; b < blocks; ++b) sum += counts[(s * blocks + b) * nVars + j];
      total[static_cast<R_xlen_t>(s) * nVars + j] = sum;
    }
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, joint ? 3 : 2));
  INTEGER(dim)[0] = nVars;
  if (joint) {
    INTEGER(dim)[1] = nSets;
    INTEGER(dim)[2] = nCases;
  } else {
    INTEGER(dim)[1] = nCases;
  }
  Rf_setAttrib(x, R_DimSymbol, dim);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, x);
  SET_VECTOR_ELT(result, 1, missing);
  UNPROTECT(4);
  return result;
}
