// The single-data-set family of the threaded searcher: the per-node
// arguments and results of a batch, the evaluation of one candidate and the
// finish of a node whose candidates were spread over the workers. Results
// are identical to the sequential search's.
#ifndef TALVO_SINGLE_THREADS_H
#define TALVO_SINGLE_THREADS_H

#include <new>

#include "engine/batch_search.h"
#include "single/single_tree.h"

namespace talvo {
namespace single {

// Everything the threaded searcher needs beyond the tree workspace, obtained
// once per call before any worker starts.
struct BatchMemory {
  int sampleSize;
  int nVars;
  int threads;
  BatchScratch batch;
  NodeSearch* nodes = nullptr;     // one per batch position
  VariableCut* candCut = nullptr;  // one per result slot
  CandidateList* lists = nullptr;  // one per worker
  CandidateSlots* ownSlots = nullptr;

  BatchMemory(int size, int vars, int tries, int nThreads, int maxNodes)
      : sampleSize(size), nVars(vars), threads(nThreads),
        batch(maxNodes, tries, nThreads, 0) {}

  void carve(Carver& c) {
    batch.carve(c);
    const Index cands = static_cast<Index>(batch.limits.largeNodes) * batch.nTry;
    nodes = c.take<NodeSearch>(batch.limits.nodes);
    candCut = c.take<VariableCut>(cands);
    lists = c.take<CandidateList>(threads);
    ownSlots = c.take<CandidateSlots>(threads);
    if (nodes)
      for (int b = 0; b < batch.limits.nodes; ++b) new (&nodes[b]) NodeSearch();
    if (candCut)
      for (Index i = 0; i < cands; ++i) new (&candCut[i]) VariableCut();
    for (int i = 0; i < threads; ++i) {
      // These live in R's transient memory and own nothing themselves.
      CandidateList measureList;
      CandidateSlots measureSlots;
      CandidateList& list = lists ? *new (&lists[i]) CandidateList() : measureList;
      CandidateSlots& slots = ownSlots ? *new (&ownSlots[i]) CandidateSlots() : measureSlots;
      list.nVars = nVars;
      list.carve(c);
      slots.carve(c, sampleSize, 1);
    }
  }
};

class BatchSearcher : public BatchSearch<BatchSearcher> {
 public:
  BatchSearcher(const SampleData& d, TreeWorkspace& w, BatchMemory& m,
                WorkerPool& pool, BlockFiller uniforms = BlockFiller())
      : BatchSearch(m.batch, pool, w.maxNodes, uniforms), d_(d), w_(w), m_(m) {}

  // This search keeps no carried lists (the kernel serves every numeric
  // candidate): its calls grow one tree or a few, which would not pay for
  // the lists' setup, and a large node's lists would be divided on one
  // worker while the others wait.
  void startTree(const TreeRecord& rec) {
    rec_ = &rec;
    restart();
  }
  const NodeSearch& search(int k, int lastUsed) { return next(k, lastUsed); }
  // The children's means were computed by the worker that searched the node.
  double childMean(bool right, int /*start*/, int /*count*/) const {
    const NodeSearch& n = m_.nodes[current()];
    return right ? n.rightMean : n.leftMean;
  }

  // The family's part of BatchSearch.
  bool nodeOpen(int node) const { return rec_->nodeStatus[node] == StatusOpen; }
  Index addNode(int b, int node) {
    m_.nodes[b].set(node, w_, rec_->nodeMean);
    return 1;
  }
  Index nodeCases(int b) const { return m_.nodes[b].count; }
  void resetDraw() { resetCandidates(m_.lists[0], w_.search.varWeight, m_.nVars); }
  int drawNext(const double* u) { return drawCandidate(m_.lists[0], false, *u); }
  void evaluateCandidate(int b, int cand, int v, int worker,
                         const double* /*memberUniforms*/) {
    const NodeSearch& n = m_.nodes[b];
    double catMean[MaxCategories];
    // The worker's slots may have served another node since this one's
    // responses were last gathered into them.
    gatherResponses(d_, n.start, n.end, m_.ownSlots[worker].slotY);
    m_.candCut[cand] = evaluateVariable(d_, v, n.start, n.end, n.sum, n.count,
                                        m_.ownSlots[worker], catMean,
                                        nullptr);
  }
  void beginReduce(int b, int /*worker*/) { beginSearch(m_.nodes[b].result()); }
  bool takeCandidate(int b, int cand, int v, int /*worker*/, double& best) {
    return single::takeCandidate(m_.candCut[cand], v, m_.nodes[b].result(),
                                 best);
  }
  // The winner's values are gathered again into the node's slots of the
  // shared arrays (a categorical gather also fills the node's slots of the
  // shared sort input, unused here).
  void finishReduce(int b, int /*worker*/, int winner,
                    const double* /*memberUniforms*/, double best) {
    NodeSearch& n = m_.nodes[b];
    double bestCatMean[MaxCategories];
    if (winner >= 0) {
      CandidateSlots into = w_.search.slots;
      into.slotValue = w_.search.bestValue;
      gatherVariable(d_, winner, n.start, n.end, into, bestCatMean);
    }
    finishSearch(d_, n.start, n.end, best, n.result(), w_.search.bestValue,
                 w_.search.slots.sortOrder, bestCatMean, nullptr);
  }
  void searchSequential(int b, int worker, const double* uniforms) {
    NodeSearch& n = m_.nodes[b];
    BlockUniforms u{uniforms};
    // The kernel's scratch holds hints by variable besides its runs by slot:
    // each worker has its own.
    CandidateSlots slots = w_.search.slots;
    slots.sort = m_.ownSlots[worker].sort;
    searchNode(d_, n.start, n.end, n.sum, n.count, n.result(), m_.lists[worker],
               w_.search.varWeight, slots, w_.search.bestValue, u, nullptr);
  }
  // The means the grower would compute over the children's runs, computed
  // here so that this part of the work is spread over the workers too.
  void childMeans(int b) {
    NodeSearch& n = m_.nodes[b];
    if (n.noSplit == 1) return;
    n.leftMean = runMean(d_, n.start, n.splitEnd - n.start + 1);
    n.rightMean = runMean(d_, n.splitEnd + 1, n.end - n.splitEnd);
  }
  const NodeSearch& result(int b) const { return m_.nodes[b]; }

 private:
  const SampleData& d_;
  TreeWorkspace& w_;
  BatchMemory& m_;
  const TreeRecord* rec_ = nullptr;
};

}  // namespace single
}  // namespace talvo

#endif
