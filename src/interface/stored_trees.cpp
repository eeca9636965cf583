// The links of a forest's stored trees checked in one pass before any walk:
// the R layer refuses a damaged forest (one edited after readRDS, say) with a
// message of its own for each kind of damage, in a fixed order; R's own
// vector operations over every node of every tree took longer than the walk.
#include <cmath>

#include <Rinternals.h>

#include "interface_entry_points.h"
#include "stored_forest.h"

namespace {

// The kinds of damage, in the order the R layer reports them.
enum Damage {
  StatusValue = 1,  // a status other than split (-3, -4), leaf (-1) and empty (0)
  LeftChild,        // a split's left child not a later node of its tree
  LeftEmpty,        // ... or empty in the split's data set
  RightChild,
  RightEmpty,
  SplitVariable,    // outside 1 .. nVars
  EmptyRoot,        // a tree's root empty in a data set
  CategoryCounts,   // the variables' category counts not 1 .. 32
  CategorySet,      // a categorical split point that is no set of categories
  DamageKinds
};

bool split(int status) { return status == -3 || status == -4; }
bool inTree(int status) { return split(status) || status == -1; }

}  // namespace

extern "C" SEXP Iface_checkTreeLinks(SEXP trees, SEXP treeSize, SEXP shape, SEXP catCount) {
  const char* routine = "Iface_checkTreeLinks";
  if (TYPEOF(shape) != INTSXP || Rf_length(shape) != 5)
    Rf_error("%s: 'shape' must be m, data sets, variables, trees, single", routine);
  const int* sh = INTEGER(shape);
  const R_xlen_t m = sh[0], nSets = sh[1], nTrees = sh[3];
  const int nVars = sh[2];
  const bool single = sh[4] != 0;
  if (m < 1 || nSets < 1 || nVars < 1 || nTrees < 0 || TYPEOF(treeSize) != REALSXP ||
      Rf_xlength(treeSize) != nTrees ||
      (!Rf_isNull(catCount) && (TYPEOF(catCount) != INTSXP || Rf_length(catCount) != nVars)))
    Rf_error("%s: the tree vectors do not fit the shape", routine);
  // the trees through the one reader of stored trees (types and lengths)
  const talvo::TreeReading how{static_cast<int>(nSets), nVars, nullptr, 0, 1};
  const talvo::StoredTrees tr = talvo::readStoredTrees(trees, routine, how);
  if (tr.m != m || tr.nTrees != nTrees)
    Rf_error("%s: the tree vectors do not fit the shape", routine);
  const int* st = tr.status;
  const int* child[2] = {tr.left, tr.right};
  const int* v = tr.var;
  const double* p = tr.point;
  const double* size = REAL(treeSize);
  const int* cc = Rf_isNull(catCount) ? nullptr : INTEGER(catCount);
  bool found[DamageKinds] = {};
  found[CategoryCounts] = single && !cc;
  for (R_xlen_t t = 0; t < nTrees; ++t)
    for (R_xlen_t s = 0; s < nSets; ++s) {
      const int* nodes = st + m * (s + nSets * t);
      if (!single && !inTree(nodes[0])) found[EmptyRoot] = true;
      for (R_xlen_t i = 0; i < m; ++i) {
        const int here = nodes[i];
        if (!inTree(here) && here != 0) found[StatusValue] = true;
        if (!split(here)) continue;
        const R_xlen_t at = i + m * t;
        for (int side = 0; side < 2; ++side) {
          const int c = child[side][at];
          // NA is the least integer: never a later node
          if (c == NA_INTEGER || c <= i + 1 || c > size[t]) {
            found[LeftChild + 2 * side] = true;
          } else if (!single && !inTree(nodes[c - 1])) {
            found[LeftEmpty + 2 * side] = true;
          }
        }
        const int variable = v[at];
        if (variable == NA_INTEGER || variable < 1 || variable > nVars) {
          found[SplitVariable] = true;
        } else if (single && cc && cc[variable - 1] >= 2) {
          const double q = p[at];
          if (std::isnan(q) || q < 0 || q >= 4294967296.0 || q != std::floor(q))
            found[CategorySet] = true;
        }
      }
    }
  int first = 0;
  for (int k = StatusValue; k < DamageKinds && !first; ++k)
    if (found[k]) first = k;
  return Rf_ScalarInteger(first);
}
