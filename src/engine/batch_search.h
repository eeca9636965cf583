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

#include "engine/host.h"
#include "engine/uniform_source.h"
#include "engine/worker_pool.h"
#include "engine/workspace.h"
#include "talvo/types.h"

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

// What every threaded searcher keeps per batch, obtained once per call
// before any worker starts: the node of each batch position, the batch's
// uniforms (candidate j of position b reads its own from
// candidateUniforms(b, j) on: the draw first, then any member draws), the
// split of the batch into large and whole nodes and the candidates drawn for
// the large ones (large node i, candidate j at i*nTry + j).
struct BatchScratch {
  BatchLimits limits;
  int nTry;
  Index uniformCap;
  int* node = nullptr;
  Index* uniformFrom = nullptr;      // first uniform of each position
  Index* candidateStride = nullptr;  // uniforms per candidate of each position
  double* uniforms = nullptr;
  int* large = nullptr;
  int* whole = nullptr;
  int* candVar = nullptr;

  // memberDraws: a bound on the uniforms a node's candidate takes besides
  // its draw, summed over the nodes of a batch.
  BatchScratch(int maxNodes, int tries, int threads, Index memberDraws)
      : limits(batchLimits(maxNodes, threads)), nTry(tries < 0 ? 0 : tries) {
    uniformCap = static_cast<Index>(nTry) * (limits.nodes + memberDraws);
  }
  void carve(Carver& c) {
    node = c.take<int>(limits.nodes);
    uniformFrom = c.take<Index>(limits.nodes);
    candidateStride = c.take<Index>(limits.nodes);
    uniforms = c.take<double>(uniformCap);
    large = c.take<int>(limits.largeNodes);
    whole = c.take<int>(limits.nodes);
    candVar = c.take<int>(static_cast<Index>(limits.largeNodes) * nTry);
  }
  const double* candidateUniforms(int b, int j) const {
    return uniforms + uniformFrom[b] + j * candidateStride[b];
  }
};

// The threaded searcher, written once: batches of nodes chosen ahead of the
// grower, their uniforms drawn in stream order on the thread of the call, and
// their searches run by the pool (searchBatch). The family (joint or single)
// derives from it and supplies, as public members:
//   bool nodeOpen(int node)            whether the grower will search node
//   Index addNode(int b, int node)     takes node into batch position b and
//                                      returns the uniforms per candidate
//   Index nodeCases(int b)             cases of position b (work estimate)
//   void resetDraw()                   on the calling thread: a fresh draw
//   int drawNext(const double* u)      the next candidate, u its uniforms
//   void evaluateCandidate(int b, int cand, int v, int worker,
//                          const double* memberUniforms)
//                                      candidate v into result slot cand, in
//                                      the worker's own slots
//   void beginReduce(int b, int worker)
//   bool takeCandidate(int b, int cand, int v, int worker, double& best)
//                                      the family's acceptance rule
//   void finishReduce(int b, int worker, int winner,
//                     const double* memberUniforms, double best)
//                                      the winning variable (-1 when no
//                                      candidate gained) and its score
//   void searchSequential(int b, int worker, const double* uniforms)
//   void childMeans(int b)             the children's means of position b
//   result(int b)                      what search() hands the grower
template <class Family>
class BatchSearch {
 public:
  // The batches' uniforms come from uniforms: R's stream by default, or the
  // stream of the tree being grown.
  BatchSearch(BatchScratch& m, WorkerPool& pool, int maxNodes,
              BlockFiller uniforms = BlockFiller())
      : m_(m), pool_(pool), maxNodes_(maxNodes), uniforms_(uniforms) {}

  // The engine interface of searchBatch.
  int candidates() const { return m_.nTry; }
  Index cases(int b) const { return family().nodeCases(b); }
  void prepareLarge(int i, int b) {
    Family& f = family();
    f.resetDraw();
    for (int j = 0; j < m_.nTry; ++j)
      m_.candVar[i * m_.nTry + j] = f.drawNext(m_.candidateUniforms(b, j));
  }
  void evaluate(int i, int b, int j, int worker) {
    const int cand = i * m_.nTry + j;
    family().evaluateCandidate(b, cand, m_.candVar[cand], worker,
                               m_.candidateUniforms(b, j) + 1);
  }
  // Takes the candidates in draw order, as the sequential search does.
  void reduce(int i, int b, int worker) {
    Family& f = family();
    f.beginReduce(b, worker);
    double best = 0.0;
    int winner = -1;
    for (int j = 0; j < m_.nTry; ++j) {
      const int cand = i * m_.nTry + j;
      if (f.takeCandidate(b, cand, m_.candVar[cand], worker, best)) winner = j;
    }
    f.finishReduce(b, worker,
                   winner >= 0 ? m_.candVar[i * m_.nTry + winner] : -1,
                   winner >= 0 ? m_.candidateUniforms(b, winner) + 1 : nullptr,
                   best);
    f.childMeans(b);
  }
  void searchWhole(int b, int worker) {
    Family& f = family();
    f.searchSequential(b, worker, m_.uniforms + m_.uniformFrom[b]);
    f.childMeans(b);
  }

 protected:
  // A new tree: no batch yet.
  void restart() {
    count_ = 0;
    cursor_ = 0;
  }
  // The search of node k, open and visited by the grower; lastNode is the
  // highest node created so far. Starts a new batch at k unless k is the next
  // node of the current one.
  decltype(auto) next(int k, int lastNode) {
    if (cursor_ >= count_ || m_.node[cursor_] != k) {
      prepare(k, lastNode);
      searchBatch(*this, pool_, count_, m_.limits, m_.large, m_.whole);
    }
    return family().result(cursor_++);
  }
  // The batch position of the node last handed to the grower.
  int current() const { return cursor_ - 1; }

 private:
  Family& family() { return static_cast<Family&>(*this); }
  const Family& family() const { return static_cast<const Family&>(*this); }

  // Chooses the batch starting at node k and draws its uniforms, on the
  // thread of the call, in the order the sequential search would draw them.
  void prepare(int k, int lastNode) {
    Family& f = family();
    Index total = 0;
    count_ = 0;
    const int count = collectBatch(
        k, lastNode, maxNodes_, m_.limits.nodes,
        [&](int node) { return f.nodeOpen(node); },
        [&](int node) {
          const int b = count_++;
          m_.node[b] = node;
          m_.candidateStride[b] = f.addNode(b, node);
          m_.uniformFrom[b] = total;
          total += m_.nTry * m_.candidateStride[b];
        });
    count_ = count;
    uniforms_(m_.uniforms, total);
    cursor_ = 0;
  }

  BatchScratch& m_;
  WorkerPool& pool_;
  int maxNodes_;
  BlockFiller uniforms_;
  int count_ = 0;
  int cursor_ = 0;
};

}  // namespace talvo

#endif
