// A request of the R interface to grow a run of trees: the named lists that
// R/native.R builds (grow_request()), read and checked here in one place.
// Every vector is checked for its type and length before anything is
// allocated; an error names the routine, the field and what it must be.
//
//   request = list(family, method, data = list(...), settings = list(...),
//                  outputs = list(...))
//
// The growers read the request's fields by name; settings the interface
// does not use (proximity, test sets, case importance) are not part of it.
#ifndef TALVO_FOREST_REQUEST_H
#define TALVO_FOREST_REQUEST_H

#include <Rinternals.h>

#include "interface_checks.h"
#include "stored_forest.h"
#include "talvo/types.h"

namespace talvo {

class TreeStore;

enum class Family { Joint, Single };

struct ForestRequest {
  const char* routine;
  Family family;
  JointMethod method;

  // data: the predictors in the growers' layout and the responses, which
  // the growers only read, and their sizes
  const double* x;  // joint: a row per case; single: nVars values per case
  const double* y;  // joint: nSets values per case; single: one per case
  int nClasses;     // 0: y is numeric; K: y holds class codes 0 .. K-1
  // joint, per-tree streams: the training cases in the layout of the joint
  // prediction (nVars x nSets x nCases), for the out-of-bag predictions
  const double* xOob;
  int nCases;
  int nVars;
  int nSets;       // 1 for a single-data-set forest
  int nGroupCols;  // grouped: the columns of the last data set's groups
  const int* setSize;
  const double* setWeight;  // joint
  const double* varWeight;  // weighted joint and single
  const int* catCount;      // single: 1 (numeric) or the number of categories
  const int* groupSize;     // grouped
  const int* groupStart;

  // settings
  int nTrees;
  int nTry;
  int nodeSize;
  int maxNodes;  // node slots per tree and data set
  bool replace;
  const int* sampleSize;  // cases drawn per tree, one per data set
  int threads;
  // per tree the L'Ecuyer-CMRG state (7 ints) it grows from; null: the
  // trees draw from R's own stream, one after another
  const int* streams;
  // the strata every data set draws its sample from (see checkStrata), in
  // strataLength cells; null: the plain draw
  const int* strata;
  Index strataLength;
  // where a cut sends the cases missing its variable: 0 by the response's
  // kind, 1 the larger child of the observed cases, 2 the side the score
  // picks (MissingSide)
  int missingSide;

  // outputs
  const double* importance;  // R's stream: the running raw purity sums
  bool permutation;          // per-tree streams: each tree's permutation importance
  // per-tree streams: the trees go to this store (tree t of the call is the
  // fit's tree storeAt[t]) instead of the result; without a store, whether
  // the result holds them
  TreeStore* store;
  const int* storeAt;
  bool handBackTrees;
  // per-tree streams: the running out-of-bag sums and counts (nSets x
  // nCases each, s + nSets*c) to which the call adds its trees, if none has
  // more than sumsUpTo nodes; null: each tree's predictions are handed back.
  // keepInBag: the in-bag counts are handed back all the same
  const double* oobSum;
  const double* oobCount;
  int sumsUpTo;
  bool keepInBag;
};

// A request about a run of stored trees (predict_trees() and perm_trees()
// in R/native.R): their prediction of cases, or their out-of-bag
// permutation importance.
//
//   request = list(family, trees = <stored trees, either form>,
//                  data = list(x, n_cases, n_vars, n_sets, cat_count (single);
//                              for the importance also y, inbag, set_size (joint)),
//                  settings = list(threads),
//                  outputs = list(increase, used) (importance: the running sums))
//
// The trees are read by readStoredTrees (stored_forest.h).
struct TreesRequest : StoredTrees {
  const char* routine;
  Family family;
  const double* x;  // joint: nVars x nSets x nCases; single: nVars x nCases
  int nCases;
  int nVars;
  int nSets;
  const int* catCount;  // single
  int threads;
  // the importance only
  const double* y;
  const int* inBag;  // in-bag counts: nCases x nSets x nTrees
  const int* setSize;
  const double* increase;
  const int* used;
};

TreesRequest readTreesRequest(SEXP request, const char* routine, bool importance);

// The request read from R's list; raises an R error (naming routine and the
// field) at the first field that is missing, of the wrong type or length,
// or outside its range. Allocates nothing.
ForestRequest readForestRequest(SEXP request, const char* routine);

// Cells of one vector the request's outputs take: tree vectors of one cell
// per node and tree (shape) or per node, data set and tree; per-case vectors.
inline Index treeShapeCells(const ForestRequest& r) {
  return static_cast<Index>(r.nTrees) * r.maxNodes;
}
inline Index treeSetCells(const ForestRequest& r) {
  return treeShapeCells(r) * r.nSets;
}
inline Index caseCells(const ForestRequest& r) {
  return static_cast<Index>(r.nCases) * r.nSets * r.nTrees;
}
inline Index tableCells(const ForestRequest& r) {
  return static_cast<Index>(r.nVars) * r.nSets;
}

}  // namespace talvo

#endif
