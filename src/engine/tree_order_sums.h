// Sums over the trees in tree order: each tree's column added to running
// sums one tree after another, in the same double additions as R's own
// vector arithmetic would make. Each case's sum is its own chain of
// additions, so blocks of cases are summed on threads of their own, with the
// same additions in the same order.
#ifndef TALVO_TREE_ORDER_SUMS_H
#define TALVO_TREE_ORDER_SUMS_H

#include "engine/worker_pool.h"
#include "talvo/types.h"

namespace talvo {

// Cases per block: a block's running sums stay in the cache while every
// tree's column of it is added.
const Index CasesPerBlock = 4096;

// Runs sum(from, to) over blocks of the cases 0 .. cases-1, on up to
// threads threads when there is enough to add.
template <class Sum>
void sumInBlocks(Index cases, Index trees, int threads, Sum sum) {
  const Index blocks = (cases + CasesPerBlock - 1) / CasesPerBlock;
  const bool spread = blocks > 1 && static_cast<double>(cases) * trees > 1e6;
  const int use = spread ? usableThreads(threads) : 1;
  spreadItems(blocks, use, [&](Index b) {
    const Index from = b * CasesPerBlock;
    sum(from, from + CasesPerBlock < cases ? from + CasesPerBlock : cases);
  });
}

// One tree's column (per cells) added to the running sums, as
// addColumnsInTreeOrder adds each tree's.
inline void addTreeColumn(double* sum, const double* column, Index per) {
  for (Index i = 0; i < per; ++i) sum[i] = sum[i] + column[i];
}

// One for every case that one tree left out of bag added to the running
// counts, as countOutOfBagInto adds them (inBag: the tree's in-bag counts).
inline void countTreeOutOfBag(double* count, const int* inBag, Index nCases, int nSets,
                              const int* size) {
  for (int s = 0; s < nSets; ++s) {
    const int* column = inBag + s * nCases;
    for (Index c = 0; c < size[s]; ++c)
      if (column[c] == 0) count[s + nSets * c] = count[s + nSets * c] + 1;
  }
}

// sum = first plus, tree after tree, the trees' columns of per cells each
// (values of tree t at t * per); Value is double, or int for counts.
template <class Value>
void addColumnsInTreeOrder(double* sum, const double* first, const Value* values,
                           Index per, Index trees, int threads) {
  sumInBlocks(per, trees, threads, [&](Index from, Index to) {
    for (Index i = from; i < to; ++i) sum[i] = first[i];
    for (Index t = 0; t < trees; ++t) {
      const Value* column = values + t * per;
      for (Index i = from; i < to; ++i) sum[i] = sum[i] + static_cast<double>(column[i]);
    }
  });
}

// count = first plus, tree after tree, one for every case that the tree
// left out of bag: inBag holds the trees' in-bag counts, case c of data set
// s of tree t at c + nCases*(s + nSets*t); the counts are laid out as the
// joint predictions, s + nSets*c; cases at or beyond their data set's size
// (size[s]) are never counted. Count is double or int.
template <class Count>
void countOutOfBagInto(Count* count, const Count* first, const int* inBag, Index nCases,
                       int nSets, const int* size, Index trees, int threads) {
  // each block of cases counts from first's values, so a block run again
  // gives the same counts
  sumInBlocks(nCases, trees * nSets, threads, [&](Index from, Index to) {
    for (Index i = from * nSets; i < to * nSets; ++i) count[i] = first[i];
    for (Index t = 0; t < trees; ++t)
      for (int s = 0; s < nSets; ++s) {
        const int* column = inBag + (t * nSets + s) * nCases;
        const Index end = to < size[s] ? to : size[s];
        for (Index c = from; c < end; ++c)
          if (column[c] == 0) count[s + nSets * c] = count[s + nSets * c] + 1;
      }
  });
}

}  // namespace talvo

#endif
