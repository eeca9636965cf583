// How the forests with a random stream per tree share out their trees.
// Every tree draws only from its own stream and writes only its own slices,
// so a tree is the same whichever thread grows it and whatever else runs
// beside it; only the sums over the trees are formed afterwards, on the
// thread of the call, in tree order.
#ifndef TALVO_TREE_ROUNDS_H
#define TALVO_TREE_ROUNDS_H

#include <cstdint>

#include "talvo/types.h"
#include "engine/uniform_source.h"
#include "engine/worker_pool.h"

namespace talvo {

// Words per tree in the stream argument: R's .Random.seed of kind
// L'Ecuyer-CMRG, the kind code followed by the six state words.
const int StreamWords = 7;

// The trees grown side by side, one whole tree per worker. A chunk of fewer
// trees than threads is grown one tree after another with the threads
// searching the nodes of each: within-tree threads pay for large trees only,
// and those are the trees a caller grows few of at a time. In a larger chunk
// the trees past its last full round of the pool join that round's tail
// (threads that finish early take them) unless they are so few that the
// within-tree threads would grow them one after another sooner: at most a
// quarter of the threads, the within-tree speed-up being two to four.
inline int treesSideBySide(int nTrees, int threads) {
  if (threads <= 1) return nTrees;
  if (nTrees < threads) return 0;
  const int rest = nTrees % threads;
  return 4 * rest > threads ? nTrees : nTrees - rest;
}

// Grows tree t from the stream stored at streams + t * StreamWords and
// stores the state after its last draw back there.
template <class Grow>
void growFromStream(int* streams, int t, Grow& grow) {
  int* words = streams + static_cast<Index>(t) * StreamWords + 1;
  LecuyerUniforms uniforms(words);
  grow(t, uniforms);
  uniforms.store(words);
}

// Adds the per-tree tables (tableSize doubles per tree) to sums, tree after
// tree in plain double arithmetic.
inline void addInTreeOrder(double* sums, const double* perTree, Index tableSize,
                           int nTrees) {
  for (int t = 0; t < nTrees; ++t) {
    const double* table = perTree + static_cast<Index>(t) * tableSize;
    for (Index i = 0; i < tableSize; ++i) sums[i] += table[i];
  }
}

}  // namespace talvo

#endif
