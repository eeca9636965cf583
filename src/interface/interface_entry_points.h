// Entry points used only by the package's own R interface (Iface_*) and by
// the tests and benchmarks alone (Test_*), all .Call routines that see the
// lengths of what they are given. They share the
// engine with the public drivers and add what the interface needs: node
// values and per-data-set bootstrap counts, a stream per tree, prediction
// and permutation importance of stored trees.
#ifndef TALVO_INTERFACE_ENTRY_POINTS_H
#define TALVO_INTERFACE_ENTRY_POINTS_H

#include <Rinternals.h>

#include "talvo/entry_points.h"

// The arguments of the interface's joint growth: 1-44 as the joint drivers;
// then
//   45 options int[5]: method (0 joint, 1 weighted, 2 grouped),
//      fill nodeValue (argument 27) with node means, keep bootstrap counts,
//      raw sums (importance neither cleared nor divided by nTrees, so that a
//      forest grown in several calls equals one grown in a single call),
//      threads (searching the nodes of each tree; 1 or less runs the
//      sequential search; the forest and .Random.seed afterwards are the same
//      for every number);
//   46 varWeight (weighted), 47 groupSize, 48 groupStart (grouped);
//   49 inBagCount int[nTrees*nSets*nCases]: times case c was drawn for data
//      set s in tree t, at (t*nSets + s)*nCases + c;
//   50 sampleSize int[nSets]: cases drawn for data set s in every tree, from
//      1 to setSize[s] (setSize itself draws as the drivers do).
#define TALVO_IFACE_JOINT_ARGS(FIRST, NEXT) \
  TALVO_JOINT_FOREST_ARGS(FIRST, NEXT)      \
  NEXT(int*, options)                       \
  NEXT(double*, varWeight)                  \
  NEXT(int*, groupSize)                     \
  NEXT(int*, groupStart)                    \
  NEXT(int*, inBagCount)                    \
  NEXT(int*, sampleSize)

// The arguments of the interface's single-data-set growth: 1-42 as
// Dulmoc_regRF; then 43 options int[3]: raw sums and threads, as for the
// joint growth, and in-bag counts (inBag, argument 41, then holds the times
// each case was drawn instead of 0/1 flags).
#define TALVO_IFACE_SINGLE_ARGS(FIRST, NEXT) \
  TALVO_SINGLE_FOREST_ARGS(FIRST, NEXT)      \
  NEXT(int*, options)

namespace talvo {
// The cells of an integer or double vector, as bytes (for the copies of
// engine/run_copies.h).
inline char* bytesOf(SEXP v) {
  return TYPEOF(v) == INTSXP ? reinterpret_cast<char*>(INTEGER(v))
                             : reinterpret_cast<char*>(REAL(v));
}
}  // namespace talvo

extern "C" {

// The interface's growth of a run of trees, joint or single, on R's stream
// or with a stream per tree: a named request in, a named list out (see
// forest_request.h and grow_call.cpp).
SEXP Iface_growForest(SEXP request);

// The tree vectors (or in-bag counts) of several calls joined into one
// array: 'parts' is a list of integer or double arrays whose dimensions agree
// except dimension 'along' (1-based, the nodes; at most 'nodes' cells) and
// the last (the trees). The result has 'nodes' cells along 'along', each
// part's runs padded with zeros, and the parts' trees one after another.
// Copied on up to 'threads' threads.
SEXP Iface_joinTreeParts(SEXP parts, SEXP nodes, SEXP along, SEXP threads);

// start plus the columns of columns (trees), added one column after another
// as R's arithmetic adds them: double sums of any numeric columns, or
// integer sums of integer or logical ones (counts and flags, never NA).
SEXP Iface_sumInTreeOrder(SEXP start, SEXP columns, SEXP threads);
// The first kind of damage among a forest's stored trees (0: none): see
// stored_trees.cpp for the kinds and check_stored_trees() for their messages.
// shape is (m, data sets, variables, trees, single); catCount NULL when the
// forest's category counts are not valid (or it is a joint forest); the
// trees list is read by the one reader of stored trees (stored_forest.h).
SEXP Iface_checkTreeLinks(SEXP trees, SEXP treeSize, SEXP shape, SEXP catCount);
// A fit's stored trees packed (see stored_forest.cpp), or NULL where they
// are not in the form the growers leave; and packed trees in the grown form
// again, inner nodes with value 0 and no class counts.
SEXP Iface_packTrees(SEXP trees, SEXP nSets);
SEXP Iface_unpackTrees(SEXP trees, SEXP nVars, SEXP joint, SEXP threads);
// start plus each tree's out-of-bag flags from its in-bag counts, tree after
// tree, laid out as the joint predictions (see tree_order_sums.cpp).
SEXP Iface_countOutOfBag(SEXP start, SEXP inBag, SEXP setSize, SEXP threads);
// A store for the trees of one fit of 'trees' trees (see tree_store.h), the
// trees of its first 'count' trees as the growth hands them back (or
// packed), and its release before R's collector would release it.
SEXP Iface_newTreeStore(SEXP trees, SEXP nSets, SEXP joint);
SEXP Iface_treeStoreTrees(SEXP store, SEXP count, SEXP threads, SEXP packed);
SEXP Iface_releaseTreeStore(SEXP store);
// The number of values of the double vector x, their sum and their sum
// weighted by the fractional part of position times 0.6180339887498949, each
// as R's sum() gives it, over blocks of a million values added one after
// another (see data_checksum.cpp).
SEXP Iface_dataChecksum(SEXP x);
// The predictors of the data sets in the layout the growers read, with the
// non-finite count of every column: list(x, missing). sets: a list of data
// sets, each a double, integer or logical matrix or a list of such columns
// (a data frame), with setSize[s] cases; orders[[s]]: the 1-based source
// column of each of the nVars variables (NULL: the source's order). joint
// FALSE (one data set): x is the nVars x nCases matrix of doubles, a row per
// variable; joint TRUE: x is the array [nVars, nSets, max(setSize)], zeros
// beyond a data set's size. Where plusZero[s] is set, data set s's values
// are laid out plus zero, as R's `v + 0` gives them (-0 becomes +0).
// missing: the integer matrix [nVars, nSets] of counts. Blocks of cases are
// laid out on up to threads[0] threads; the result is the same for any number.
SEXP Iface_layOutColumns(SEXP sets, SEXP orders, SEXP setSize, SEXP nVars,
                         SEXP joint, SEXP plusZero, SEXP threads);

// The leaves' class counts of stored trees of a class response, and the
// class shares and votes of cases summed over the trees (see
// class_calls.cpp for the request lists).
SEXP Iface_classLeafCounts(SEXP request);
SEXP Iface_classShares(SEXP request);
SEXP Iface_classPermutation(SEXP request);
// The sums over stored trees of a numeric response of the values of the
// leaves that cases reach, formed tree by tree as the walk goes (see
// prediction_sums.cpp).
SEXP Iface_predictionSums(SEXP request);

// Per-tree predictions of a run of stored trees (see TreesRequest in
// forest_request.h): data sets by cases by trees for joint trees, cases by
// trees for single-data-set ones. The trees are walked on up to threads
// threads, each tree by one of them: the same values for any number.
SEXP Iface_predictTrees(SEXP request);

// For the tests and the benchmarks only (test_hooks.cpp): control of the
// split search (counts of its scans) and of the candidate draw, one node's
// class scan, a run of candidate draws, n uniforms of one L'Ecuyer-CMRG state
// (R's .Random.seed of that kind) as runif(n) draws them from it, and
// permuteOOB with R's random state fetched and handed back, on a copy of
// xData.
SEXP Test_sortedScanControl(SEXP mode, SEXP counting, SEXP reset);
SEXP Test_candidateDrawControl(SEXP mode);
// The split on missingness of the missing-value scan: mode 1 on, 0 off, -1
// as it is; returns whether it is on.
SEXP Test_missingnessSplit(SEXP mode);
SEXP Test_candidateDraws(SEXP weight, SEXP u, SEXP first);
SEXP Test_classScan(SEXP x, SEXP y, SEXP nClasses, SEXP plain);
SEXP Test_streamUniforms(SEXP stream, SEXP n);
SEXP Test_permuteOOB(SEXP varIndex, SEXP xData, SEXP inBag, SEXP nCases, SEXP nVars,
                     SEXP setIndex, SEXP nSets);
// The positional growers: a list of the 50 (joint) or 43 (single) arguments
// in the order of TALVO_IFACE_JOINT_ARGS / TALVO_IFACE_SINGLE_ARGS in, the
// same list out with every vector copied and the outputs written, as .C
// would return it. Every element's type and length is checked first against
// the lengths the public header lists for the drivers.
SEXP Test_growJoint(SEXP arguments);
SEXP Test_growSingle(SEXP arguments);

// Out-of-bag permutation importance of a run of stored trees (see
// TreesRequest; in-bag counts as the growth returns them): for each tree,
// data set and variable, the increase of the out-of-bag mean squared error
// after permuteOOB added to the running sums, inc[v + s*nVars], and the
// trees with out-of-bag cases in data set s counted in used[s]; per_tree[v
// + s*nVars + nVars*nSets*t] is tree t's own increase (NaN when the tree has
// no out-of-bag case in data set s). R's random number state is fetched and
// handed back. Returns list(inc, used, per_tree).
SEXP Iface_oobImportance(SEXP request);
}

#endif
