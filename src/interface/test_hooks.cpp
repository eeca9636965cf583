// Routines that exist for the tests and the benchmarks only, registered
// under names that begin with Test_: control of the split search and the
// candidate draw, and single steps of the engine (one node's class scan, a
// run of candidate draws, uniforms of one L'Ecuyer-CMRG stream, one
// out-of-bag shuffle). Each checks the type and length of every argument
// before it touches one; an error names the routine and the argument.
#include <Rinternals.h>

#include <climits>
#include <cmath>

#include "engine/argument_checks.h"
#include "engine/candidate_draw.h"
#include "engine/class_scan.h"
#include "engine/host.h"
#include "engine/missing_values.h"
#include "engine/oob_shuffle.h"
#include "engine/sorted_scan.h"
#include "engine/uniform_source.h"
#include "interface_entry_points.h"

using namespace talvo;

namespace {

// One routine's arguments, checked one at a time.
struct Arguments {
  const char* routine;

  int count(SEXP v, const char* name, int lo, int hi = INT_MAX) const {
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER ||
        INTEGER(v)[0] < lo || INTEGER(v)[0] > hi)
      Rf_error("%s: '%s' must be one integer from %d to %d", routine, name, lo, hi);
    return INTEGER(v)[0];
  }
  // A double vector of `length` cells; length < 0: any length.
  const double* doubles(SEXP v, const char* name, R_xlen_t length = -1) const {
    if (TYPEOF(v) != REALSXP && length < 0)
      Rf_error("%s: '%s' must be a double vector", routine, name);
    if (TYPEOF(v) != REALSXP || (length >= 0 && Rf_xlength(v) != length))
      Rf_error("%s: '%s' must be a double vector of length %lld", routine, name,
               static_cast<long long>(length));
    return REAL(v);
  }
  const int* ints(SEXP v, const char* name, R_xlen_t length) const {
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != length)
      Rf_error("%s: '%s' must be an integer vector of length %lld", routine, name,
               static_cast<long long>(length));
    return INTEGER(v);
  }
  bool flag(SEXP v, const char* name) const {
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
      Rf_error("%s: '%s' must be TRUE or FALSE", routine, name);
    return LOGICAL(v)[0] != 0;
  }
};

SEXP namedList(const char* const* names, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" {

SEXP Test_sortedScanControl(SEXP mode, SEXP counting, SEXP reset) {
  const Arguments a{"Test_sortedScanControl"};
  const int m = a.count(mode, "mode", -1, 2);
  const int c = a.count(counting, "counting", -1, 1);
  const bool r = a.flag(reset, "reset");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  sortedScanControl(m, c, r, REAL(out));
  UNPROTECT(1);
  return out;
}

SEXP Test_candidateDrawControl(SEXP mode) {
  const Arguments a{"Test_candidateDrawControl"};
  return Rf_ScalarLogical(candidateDrawControl(a.count(mode, "mode", -1, 1)));
}

SEXP Test_missingnessSplit(SEXP mode) {
  const Arguments a{"Test_missingnessSplit"};
  return Rf_ScalarLogical(missingnessSplitControl(a.count(mode, "mode", -1, 1)));
}

SEXP Test_candidateDraws(SEXP weight, SEXP u, SEXP first) {
  const Arguments a{"Test_candidateDraws"};
  const double* w = a.doubles(weight, "weight");
  const double* draws = a.doubles(u, "u");
  const bool stopAtFirst = a.flag(first, "first");
  const R_xlen_t nVars = Rf_xlength(weight), nDraws = Rf_xlength(u);
  if (nVars < 1 || nVars > INT_MAX || nDraws > INT_MAX)
    Rf_error("Test_candidateDraws: 'weight' must hold from 1 to %d weights and 'u' "
             "at most %d uniforms", INT_MAX, INT_MAX);
  static const char* const names[] = {"drawn", "var", "weight", "state"};
  SEXP out = PROTECT(namedList(names, 4));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, nDraws));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, nVars));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, nVars));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, 6));
  candidateDraws(static_cast<int>(nVars), w, static_cast<int>(nDraws), draws, stopAtFirst,
                 INTEGER(VECTOR_ELT(out, 0)), INTEGER(VECTOR_ELT(out, 1)),
                 REAL(VECTOR_ELT(out, 2)), INTEGER(VECTOR_ELT(out, 3)));
  UNPROTECT(1);
  return out;
}

SEXP Test_classScan(SEXP x, SEXP y, SEXP nClasses, SEXP plain) {
  const Arguments a{"Test_classScan"};
  const double* values = a.doubles(x, "x");
  const R_xlen_t n = Rf_xlength(x);
  if (n > INT_MAX) Rf_error("Test_classScan: 'x' must hold at most %d values", INT_MAX);
  const double* codes = a.doubles(y, "y", n);
  const int k = a.count(nClasses, "nClasses", 1, MaxClasses);
  const bool plainSort = a.flag(plain, "plain");
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(codes[i] >= 0.0 && codes[i] < k && codes[i] == std::floor(codes[i])))
      Rf_error("Test_classScan: 'y' element %lld is not a class code from 0 to %d",
               static_cast<long long>(i) + 1, k - 1);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  classScanOfNode(values, codes, static_cast<int>(n), k, plainSort, REAL(out));
  UNPROTECT(1);
  return out;
}

SEXP Test_streamUniforms(SEXP stream, SEXP n) {
  const Arguments a{"Test_streamUniforms"};
  const int* state = a.ints(stream, "stream", 7);
  const int count = a.count(n, "n", 0);
  static const char* const names[] = {"stream", "uniforms"};
  SEXP out = PROTECT(namedList(names, 2));
  SEXP after = Rf_allocVector(INTSXP, 7);
  SET_VECTOR_ELT(out, 0, after);
  SEXP u = Rf_allocVector(REALSXP, count);
  SET_VECTOR_ELT(out, 1, u);
  INTEGER(after)[0] = state[0];
  LecuyerUniforms uniforms(state + 1);
  for (int i = 0; i < count; ++i) REAL(u)[i] = uniforms();
  uniforms.store(INTEGER(after) + 1);
  UNPROTECT(1);
  return out;
}

SEXP Test_permuteOOB(SEXP varIndex, SEXP xData, SEXP inBag, SEXP nCases, SEXP nVars,
                     SEXP setIndex, SEXP nSets) {
  const Arguments a{"Test_permuteOOB"};
  const int cases = a.count(nCases, "nCases", 0);
  const int vars = a.count(nVars, "nVars", 1);
  const int sets = a.count(nSets, "nSets", 1);
  const int v = a.count(varIndex, "varIndex", 0, vars - 1);
  const int s = a.count(setIndex, "setIndex", 0, sets - 1);
  const double cells = static_cast<double>(cases) * vars * sets;
  if (cells > static_cast<double>(R_XLEN_T_MAX))
    Rf_error("Test_permuteOOB: nCases * nVars * nSets is beyond R's longest vector");
  a.doubles(xData, "xData", static_cast<R_xlen_t>(cells));
  const int* flags = a.ints(inBag, "inBag", cases);
  SEXP out = PROTECT(Rf_duplicate(xData));
  double* scratch = host::transient<double>(cases > 0 ? cases : 1);
  guardedCall([&] {
    const host::RandomState random;
    shuffleOutOfBag(v, REAL(out), flags, cases, vars, s, sets, scratch);
  });
  UNPROTECT(1);
  return out;
}

}  // extern "C"
