// The single-data-set forest with a random stream per tree
// (single_streams.cpp): tree t draws every uniform from its own L'Ecuyer-CMRG
// state, the column t of streams (R's .Random.seed of that kind: kind code,
// six state words), which holds the state after its last draw on return;
// tree t is the one-tree forest the public driver grows from that state.
// Whole trees are grown side by side on the threads; the forest is the same
// for every number.
#ifndef TALVO_SINGLE_STREAMS_H
#define TALVO_SINGLE_STREAMS_H

#include "engine/oob_increases.h"
#include "engine/strata.h"
#include "engine/tree_rounds.h"
#include "single_engine.h"

namespace talvo {
namespace single {

// Besides the trees: treeGain, tree t's importance table at t * nVars (added
// to a.importance in tree order); prediction, tree t's predictions of its
// out-of-bag training cases (of a.xData) at t * nCases, the others left as
// passed. inBagCounts: a.inBag holds the times each case was drawn. nClasses
// 0 grows on a numeric response; K on class codes 0 .. K-1 (the Gini
// decrease). strata: the strata the samples are drawn from, or null.
// grown, if given, hears of every tree as soon as it is done.
void growSingleStreamForest(const SingleForestArgs& a, int threads,
                            bool inBagCounts, int* streams, double* treeGain,
                            double* prediction, const PermutationOut& perm,
                            int nClasses, const Strata* strata = nullptr,
                            TreeListener* grown = nullptr,
                            MissingSide side = MissingSide::ByKind);

}  // namespace single
}  // namespace talvo

#endif
