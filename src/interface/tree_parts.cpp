// Joining the tree vectors (or in-bag counts) of a forest grown by several
// calls into one array, natively: R's subassignment and unlist() of a
// forest's tree vectors would take longer than growing its trees.
#include <Rinternals.h>

#include "interface_entry_points.h"
#include "engine/run_copies.h"

namespace {

using talvo::Index;
using talvo::RunCopy;
using talvo::bytesOf;
using talvo::copyRuns;

// Joining the tree vectors of a forest grown by several calls: arrays of
// one type whose dimensions agree except the node dimension (at most the
// joint node count of cells) and the last one, the trees. Each array, in
// order, is copied into the result with its runs of nodes padded by zeros.
struct JoinedShape {
  SEXPTYPE type;
  int rank;
  int along;        // 0-based node dimension
  const int* dims;  // the first part's
};

Index cellsBelow(const int* dims, int along) {
  Index cells = 1;
  for (int i = 0; i < along; ++i) cells *= dims[i];
  return cells;
}

Index runsOf(SEXP part, const JoinedShape& shape) {
  const int* dims = INTEGER(Rf_getAttrib(part, R_DimSymbol));
  Index runs = 1;
  for (int i = shape.along + 1; i < shape.rank; ++i) runs *= dims[i];
  return runs;
}

// Every part fits the shape of the first, with at most `nodes` nodes.
void checkJoinedParts(SEXP parts, const JoinedShape& shape, int nodes) {
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    SEXP dim = Rf_getAttrib(part, R_DimSymbol);
    bool fits = TYPEOF(part) == shape.type && TYPEOF(dim) == INTSXP &&
                Rf_xlength(dim) == shape.rank;
    for (int i = 0; fits && i < shape.rank - 1; ++i)
      fits = i == shape.along ? INTEGER(dim)[i] <= nodes
                              : INTEGER(dim)[i] == shape.dims[i];
    if (!fits)
      Rf_error("Iface_joinTreeParts: part %d does not fit the first part's "
               "shape with %d nodes", static_cast<int>(k) + 1, nodes);
  }
}

SEXP joinTreeParts(SEXP parts, int nodes, int along, int threads) {
  if (TYPEOF(parts) != VECSXP || Rf_xlength(parts) == 0)
    Rf_error("Iface_joinTreeParts: 'parts' must be a non-empty list of arrays");
  SEXP first = VECTOR_ELT(parts, 0);
  SEXP firstDim = Rf_getAttrib(first, R_DimSymbol);
  if ((TYPEOF(first) != INTSXP && TYPEOF(first) != REALSXP) ||
      TYPEOF(firstDim) != INTSXP || along < 0 || along >= Rf_xlength(firstDim) - 1)
    Rf_error("Iface_joinTreeParts: the parts must be integer or double arrays "
             "with the node dimension before the last");
  const JoinedShape shape{static_cast<SEXPTYPE>(TYPEOF(first)), static_cast<int>(Rf_xlength(firstDim)),
                          along, INTEGER(firstDim)};
  checkJoinedParts(parts, shape, nodes);
  const Index size = shape.type == INTSXP ? sizeof(int) : sizeof(double);
  const Index below = cellsBelow(shape.dims, along);
  Index runs = 0;
  int trees = 0;
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    runs += runsOf(part, shape);
    trees += INTEGER(Rf_getAttrib(part, R_DimSymbol))[shape.rank - 1];
  }
  SEXP out = PROTECT(Rf_allocVector(shape.type, below * nodes * runs));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, shape.rank));
  for (int i = 0; i < shape.rank; ++i) INTEGER(dim)[i] = shape.dims[i];
  INTEGER(dim)[along] = nodes;
  INTEGER(dim)[shape.rank - 1] = trees;
  Rf_setAttrib(out, R_DimSymbol, dim);
  char* to = bytesOf(out);
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    const Index partNodes = INTEGER(Rf_getAttrib(part, R_DimSymbol))[along];
    const RunCopy copy{to, bytesOf(part), runsOf(part, shape),
                       below * partNodes * size, below * partNodes * size,
                       below * nodes * size};
    copyRuns(&copy, 1, threads);
    to += copy.runs * copy.toStride;
  }
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP Iface_joinTreeParts(SEXP parts, SEXP nodes, SEXP along, SEXP threads) {
  const int m = Rf_asInteger(nodes);
  const int at = Rf_asInteger(along);
  if (m == NA_INTEGER || m < 0 || at == NA_INTEGER)
    Rf_error("Iface_joinTreeParts: 'nodes' and 'along' must be counts");
  return joinTreeParts(parts, m, at - 1, talvo::usableThreads(Rf_asInteger(threads)));
}
