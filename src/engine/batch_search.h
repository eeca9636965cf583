// The part of the threaded engine that both tree growers share: which nodes
// can be searched ahead of the grower, the uniforms they take, and how their
// searches are spread over the workers.
//
// A grower visits its nodes in creation order and stops when a split leaves
// no room for two more nodes. Starting at node k0 with lastNode the highest
// node created, every open node k <= lastNode is certain to be visited as long
// as even a split of every open node before it in the batch would leave room:
// lastNode + 2 * (open nodes of the batch before k) < maxNodes - 2, and
// k < maxNodes - 2. The searches of such nodes depend only on their own runs
// of the case index (disjoint, as none of them is split yet) and on their own
// uniforms, whose number is known before the search. So the thread of the
// call draws the uniforms of the whole batch in stream order, the workers
// search the nodes, and the grower applies the results node by node.
//
// Inside a node with a large share of the batch's cases the candidates are
// evaluated in parallel instead, each in a worker's own slot arrays, and the
// results are then taken in draw order as the sequential search takes them.
#ifndef TALVO_BATCH_SEARCH_H
#define TALVO_BATCH_SEARCH_H

#include <algorithm>

#include "talvo/types.h"
#include "engine/worker_pool.h"

namespace talvo {

// Limits of one batch, fixed for a call so that its memory can be obtained
// from R before any worker starts.
struct BatchLimits {
  int nodes;       // nodes per batch
  int largeNodes;  // nodes per batch whose candidates are spread over workers
};

inline BatchLimits batchLimits(int maxNodes, int threads) {
  BatchLimits b;
  b.nodes = maxNodes < 4096 ? (maxNodes < 1 ? 1 : maxNodes) : 4096;
  b.largeNodes = 4 * threads;
  return b;
}

// Chooses the batch that starts at the open node k0. isOpen(k) tells whether
// node k is open in some data set; add(k) takes node k into the batch (at the
// next position) and returns its number of cases. Returns the number of nodes.
template <class IsOpen, class Add>
int collectBatch(int k0, int lastNode, int maxNodes, int cap, IsOpen isOpen,
                 Add add) {
  int count = 0;
  for (int k = k0; k <= lastNode && k < maxNodes - 2 && count < cap; ++k) {
    if (!isOpen(k)) continue;
    if (lastNode + 2 * count >= maxNodes - 2) break;
    add(k);
    ++count;
  }
  return count;
}

// Runs the searches of a batch of count nodes. Engine provides:
//   Index cases(int b)             cases of batch node b (work estimate)
//   void prepareLarge(int i, int b)   on the calling thread: the candidate
//                                  draws of node b, large node number i
//   void evaluate(int i, int b, int j, int worker)   candidate j of it
//   void reduce(int i, int b, int worker)   candidates in draw order, winner
//   void searchWhole(int b, int worker)     the sequential search of node b
//   int candidates()              candidates per node (nTry)
// large and whole are scratch arrays of at least limits.largeNodes and count
// ints.
template <class Engine>
void searchBatch(Engine& e, WorkerPool& pool, int count,
                 const BatchLimits& limits, int* large, int* whole) {
  const int threads = pool.size();
  const int nTry = e.candidates();
  Index total = 0;
  for (int b = 0; b < count; ++b) total += e.cases(b);
  // Below this much work a round of the pool costs more than it saves.
  const Index minParallel = 4096;
  const bool parallel = threads > 1 && total * (nTry > 0 ? nTry : 1) >= minParallel;

  int nLarge = 0;
  int nWhole = 0;
  for (int b = 0; b < count; ++b) {
    const Index c = e.cases(b);
    if (parallel && nTry > 1 && nLarge < limits.largeNodes &&
        c * 4 * threads > total && c * nTry >= minParallel) {
      large[nLarge++] = b;
    } else {
      whole[nWhole++] = b;
    }
  }
  for (int i = 0; i < nLarge; ++i) e.prepareLarge(i, large[i]);
  // Largest nodes first, so that the workers finish at about the same time.
  // The order of the searches has no effect on their results.
  if (parallel)
    std::sort(whole, whole + nWhole, [&](int a, int b) {
      const Index ca = e.cases(a), cb = e.cases(b);
      return ca != cb ? ca > cb : a < b;
    });

  const int candidateTasks = nLarge * nTry;
  auto first = [&](int task, int worker) {
    if (task < candidateTasks) {
      const int i = task / nTry;
      e.evaluate(i, large[i], task % nTry, worker);
    } else {
      e.searchWhole(whole[task - candidateTasks], worker);
    }
  };
  auto second = [&](int i, int worker) { e.reduce(i, large[i], worker); };
  if (parallel) {
    pool.run(candidateTasks + nWhole, first);
    pool.run(nLarge, second);
  } else {
    for (int task = 0; task < candidateTasks + nWhole; ++task) first(task, 0);
    for (int i = 0; i < nLarge; ++i) second(i, 0);
  }
}

}  // namespace talvo

#endif
