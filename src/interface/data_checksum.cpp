// The checksum a forest keeps of its predictors, in one pass over them.
// Every figure is R's own: R's sum() adds a vector's doubles in a long double
// and rounds the total once, the weights are the fractional parts of
// position times 0.618... (the double products, whose fractional parts are
// exact doubles), and the blocks of a million values are added in double, as
// the R version of the checksum did block by block.
#include <cfloat>
#include <cmath>

#include <Rinternals.h>

#include "interface_entry_points.h"

namespace {

double roundedSum(long double s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

}  // namespace

extern "C" SEXP Iface_dataChecksum(SEXP x) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("Iface_dataChecksum: the predictors must be a double vector");
  const R_xlen_t n = Rf_xlength(x);
  const double* v = REAL(x);
  const R_xlen_t block = 1000000;
  double total = 0.0;
  double weighted = 0.0;
  for (R_xlen_t first = 0; first < n; first += block) {
    const R_xlen_t end = first + block < n ? first + block : n;
    long double sum = 0.0;
    long double weightedSum = 0.0;
    for (R_xlen_t i = first; i < end; ++i) {
      const double at = static_cast<double>(i + 1) * 0.6180339887498949;
      const double weight = at - std::floor(at);
      sum += v[i];
      weightedSum += v[i] * weight;
    }
    total = total + roundedSum(sum);
    weighted = weighted + roundedSum(weightedSum);
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = static_cast<double>(n);
  REAL(out)[1] = total;
  REAL(out)[2] = weighted;
  UNPROTECT(1);
  return out;
}
