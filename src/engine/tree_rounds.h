// How the forests with a random stream per tree share out their trees.
// Every tree draws only from its own stream and writes only its own slices,
// so a tree is the same whichever thread grows it and whatever else runs
// beside it; only the sums over the trees are formed afterwards, on the
// thread of the call, in tree order. Each thread grows its trees in a kit
// of its own (ThreadKits).
#ifndef TALVO_TREE_ROUNDS_H
#define TALVO_TREE_ROUNDS_H

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "talvo/types.h"
#include "engine/driver_common.h"
#include "engine/uniform_source.h"
#include "engine/worker_pool.h"
#include "engine/workspace.h"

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

// Told, by the thread that grew it, that tree t is done, its out-of-bag
// figures written; the trees arrive in any order.
class TreeListener {
 public:
  virtual void treeGrown(int t) = 0;

 protected:
  ~TreeListener() = default;
};

// Grows trees 0 .. nTrees-1 of a forest with a stream per tree, each from
// its stream at streams (see growFromStream): the first sideBySide trees
// whole, side by side, one per worker of pool, by whole(tree, worker,
// uniforms); the rest one after another on the thread of the call, by
// shared(tree, uniforms), which may have pool's workers search the tree's
// nodes. Right after each tree, the thread that grew it runs after(tree,
// kit, uniforms), kit being its worker (0 for the shared trees), with the
// stream where the growth left it. done(kit) is told once kit's last tree
// is grown, so that a worker gives back its kit's memory while the others
// still grow theirs (a serial release after the round would add its time to
// the call's).
template <class Whole, class Shared, class After, class Done>
void growTreeRounds(WorkerPool& pool, int* streams, int nTrees, int sideBySide,
                    Whole whole, Shared shared, After after, Done done) {
  auto task = [&](int t, int worker) {
    auto grow = [&](int tree, LecuyerUniforms& u) {
      whole(tree, worker, u);
      after(tree, worker, u);
    };
    growFromStream(streams, t, grow);
  };
  // kit 0 also grows the shared trees
  auto idle = [&](int worker) {
    if (worker != 0 || sideBySide == nTrees) done(worker);
  };
  pool.run(sideBySide, task, idle);
  for (int t = sideBySide; t < nTrees; ++t) {
    auto grow = [&](int tree, LecuyerUniforms& u) {
      shared(tree, u);
      after(tree, 0, u);
    };
    growFromStream(streams, t, grow);
  }
  if (sideBySide < nTrees) done(0);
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

// Per-thread kits in memory of the call's own (see HeapBlock), one per
// thread; the vector never grows after its blocks are carved. Each kit has
// cache lines of its own: a kit holds counters that its thread writes at
// every draw, and threads writing the same line slow each other down.
template <class Kit>
struct ThreadKits {
  struct alignas(128) Slot {
    Kit kit;
  };
  std::vector<Slot> kits;
  std::vector<HeapBlock> blocks;

  template <class Make>
  ThreadKits(int count, Make make) {
    kits.reserve(count);
    blocks.reserve(count);
    for (int i = 0; i < count; ++i) {
      kits.push_back(Slot{make()});
      blocks.emplace_back(kits.back().kit);
    }
  }
  Kit& operator[](int i) { return kits[i].kit; }
  // Kit i's memory given back; the kit is not used again.
  void release(int i) {
    if (i < static_cast<int>(blocks.size())) blocks[i].release();
  }
};

// A tree's importance table is summed in its thread's kit and copied to the
// tree's slice when the tree is done, so that threads growing neighbouring
// trees never write the same cache line.
template <class Grow>
void withOwnGain(double* kitGain, double* treeGain, Index tableSize,
                 Grow grow) {
  clearDoubles(kitGain, tableSize);
  grow(kitGain);
  for (Index i = 0; i < tableSize; ++i) treeGain[i] = kitGain[i];
}

// A walk fault in a tree just grown is a fault of the grower: it stops the
// call with R's error once the workers are done.
inline void stopOnWalkFault(const int* fault, int nTrees) {
  for (int t = 0; t < nTrees; ++t)
    if (fault[t]) throw std::logic_error("a grown tree could not be walked");
}

}  // namespace talvo

#endif
