// The threaded searcher of the single-data-set grower: batches of nodes
// searched by a worker pool, with results identical to the sequential
// search's.
#ifndef TALVO_SINGLE_THREADS_H
#define TALVO_SINGLE_THREADS_H

#include <new>

#include "single_tree.h"
#include "engine/batch_search.h"

namespace talvo {
namespace single {

// Everything the threaded searcher needs beyond the tree workspace, obtained
// once per call before any worker starts.
struct BatchMemory {
  int sampleSize;
  int nVars;
  int nTry;
  int threads;
  BatchLimits limits;
  NodeSearch* nodes = nullptr;   // one per batch position
  double* uniforms = nullptr;    // nTry per position
  int* large = nullptr;
  int* whole = nullptr;
  int* candVar = nullptr;        // large node i, candidate j at i*nTry + j
  VariableCut* candCut = nullptr;
  CandidateList* lists = nullptr;  // one per worker
  SingleSlots* ownSlots = nullptr;

  BatchMemory(int size, int vars, int tries, int nThreads, int maxNodes)
      : sampleSize(size), nVars(vars), nTry(tries < 0 ? 0 : tries),
        threads(nThreads), limits(batchLimits(maxNodes, nThreads)) {}

  void carve(Carver& c) {
    const Index cands = static_cast<Index>(limits.largeNodes) * nTry;
    nodes = c.take<NodeSearch>(limits.nodes);
    uniforms = c.take<double>(static_cast<Index>(limits.nodes) * nTry);
    large = c.take<int>(limits.largeNodes);
    whole = c.take<int>(limits.nodes);
    candVar = c.take<int>(cands);
    candCut = c.take<VariableCut>(cands);
    lists = c.take<CandidateList>(threads);
    ownSlots = c.take<SingleSlots>(threads);
    if (nodes)
      for (int b = 0; b < limits.nodes; ++b) new (&nodes[b]) NodeSearch();
    if (candCut)
      for (Index i = 0; i < cands; ++i) new (&candCut[i]) VariableCut();
    for (int i = 0; i < threads; ++i) {
      // These live in R's transient memory and own nothing themselves.
      CandidateList measureList;
      SingleSlots measureSlots;
      CandidateList& list = lists ? *new (&lists[i]) CandidateList() : measureList;
      SingleSlots& slots = ownSlots ? *new (&ownSlots[i]) SingleSlots() : measureSlots;
      list.nVars = nVars;
      list.carve(c);
      slots.carve(c, sampleSize);
    }
  }
};

class BatchSearcher {
 public:
  BatchSearcher(const SampleData& d, TreeWorkspace& w, BatchMemory& m,
                WorkerPool& pool)
      : d_(d), w_(w), m_(m), pool_(pool) {}

  void startTree(const TreeRecord& rec) {
    rec_ = &rec;
    count_ = 0;
    cursor_ = 0;
  }

  const NodeSearch& search(int k, int lastUsed) {
    if (cursor_ >= count_ || m_.nodes[cursor_].node != k) {
      prepare(k, lastUsed);
      searchBatch(*this, pool_, count_, m_.limits, m_.large, m_.whole);
    }
    return m_.nodes[cursor_++];
  }
  // The children's means were computed by the worker that searched the node.
  double childMean(bool right, int /*start*/, int /*count*/) const {
    const NodeSearch& n = m_.nodes[cursor_ - 1];
    return right ? n.rightMean : n.leftMean;
  }

  // The engine interface of searchBatch.
  int candidates() const { return m_.nTry; }
  Index cases(int b) const { return m_.nodes[b].count; }
  void prepareLarge(int i, int b) {
    CandidateList& list = m_.lists[0];
    resetCandidates(list, w_.search.varWeight, m_.nVars);
    const double* u = uniformsOf(b);
    for (int j = 0; j < m_.nTry; ++j)
      m_.candVar[i * m_.nTry + j] = drawCandidate(list, false, u[j]);
  }
  void evaluate(int i, int b, int j, int worker) {
    const NodeSearch& n = m_.nodes[b];
    double catMean[MaxCategories];
    // The worker's slots may have served another node since this one's
    // responses were last gathered into them.
    gatherResponses(d_, n.start, n.end, m_.ownSlots[worker].slotY);
    m_.candCut[i * m_.nTry + j] =
        evaluateVariable(d_, m_.candVar[i * m_.nTry + j], n.start, n.end, n.sum,
                         n.count, m_.ownSlots[worker], catMean);
  }
  // Takes the candidates in draw order as the sequential search does: only a
  // strictly greater score replaces the best. The winner's values are then
  // gathered again into the node's slots of the shared arrays (the gather
  // also fills the node's slots of the shared sort input, unused here).
  void reduce(int i, int b, int /*worker*/) {
    NodeSearch& n = m_.nodes[b];
    const SearchResult out = n.result();
    beginSearch(out);
    double bestScore = 0.0;
    int winner = -1;
    for (int j = 0; j < m_.nTry; ++j) {
      const VariableCut& cut = m_.candCut[i * m_.nTry + j];
      if (cut.best > bestScore) {
        bestScore = cut.best;
        *out.splitPoint = cut.threshold;
        *out.splitVar = m_.candVar[i * m_.nTry + j] + 1;
        winner = j;
      }
    }
    double bestCatMean[MaxCategories];
    if (winner >= 0) {
      SingleSlots into = w_.search.slots();
      into.slotValue = w_.search.bestValue;
      gatherVariable(d_, m_.candVar[i * m_.nTry + winner], n.start, n.end, into,
                     bestCatMean);
    }
    finishSearch(d_, n.start, n.end, bestScore, out, w_.search.bestValue,
                 w_.search.sortOrder, bestCatMean);
    computeChildMeans(n);
  }
  void searchWhole(int b, int worker) {
    NodeSearch& n = m_.nodes[b];
    BlockUniforms u{uniformsOf(b)};
    searchNode(d_, n.start, n.end, n.sum, n.count, n.result(), m_.lists[worker],
               w_.search.varWeight, w_.search.slots(), w_.search.bestValue, u);
    computeChildMeans(n);
  }

 private:
  // The means the grower would compute over the children's runs, computed
  // here so that this part of the work is spread over the workers too.
  void computeChildMeans(NodeSearch& n) const {
    if (n.noSplit == 1) return;
    n.leftMean = runMean(d_, n.start, n.splitEnd - n.start + 1);
    n.rightMean = runMean(d_, n.splitEnd + 1, n.end - n.splitEnd);
  }
  const double* uniformsOf(int b) const {
    return m_.uniforms + static_cast<Index>(b) * m_.nTry;
  }

  // Chooses the batch starting at node k and draws its uniforms, on the
  // thread of the call, in the order the sequential search would draw them.
  void prepare(int k, int lastUsed) {
    count_ = 0;
    const int count = collectBatch(
        k, lastUsed, w_.maxNodes, m_.limits.nodes,
        [&](int node) { return rec_->nodeStatus[node] == StatusOpen; },
        [&](int node) { m_.nodes[count_++].set(node, w_, rec_->nodeMean); });
    count_ = count;
    const Index total = static_cast<Index>(count) * m_.nTry;
    for (Index i = 0; i < total; ++i) m_.uniforms[i] = host::uniform();
    cursor_ = 0;
  }

  const SampleData& d_;
  TreeWorkspace& w_;
  BatchMemory& m_;
  WorkerPool& pool_;
  const TreeRecord* rec_ = nullptr;
  int count_ = 0;
  int cursor_ = 0;
};

}  // namespace single
}  // namespace talvo

#endif
