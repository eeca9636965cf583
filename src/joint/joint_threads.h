// The joint family of the threaded searcher: the per-node arguments and
// results of a batch, the evaluation of one candidate and the finish of a
// node whose candidates were spread over the workers. Results are identical
// to the sequential search's.
#ifndef TALVO_JOINT_THREADS_H
#define TALVO_JOINT_THREADS_H

#include <new>

#include "engine/batch_search.h"
#include "joint/joint_tree.h"

namespace talvo {
namespace joint {

// Everything the threaded searcher needs beyond the tree workspace, obtained
// once per call before any worker starts.
template <class Draw>
struct BatchMemory {
  Index sampleCap;
  int nSets;
  int threads;
  BatchScratch batch;
  Draw prototype;

  NodeArgTable args;  // search arguments of the batch positions
  double* leftMean = nullptr;  // children's mean responses, as args
  double* rightMean = nullptr;
  int* splitVar = nullptr;  // one per position
  int* noSplit = nullptr;
  double* candGain = nullptr;   // result slot cand, data set s at
  double* candSplit = nullptr;  // cand*nSets + s
  unsigned char* candSide = nullptr;
  SearchBook<Draw>* books = nullptr;  // one per worker
  CandidateSlots* ownSlots = nullptr;

  BatchMemory(Index cap, int sets, int tries, int nThreads, int maxNodes,
              Index memberDrawsPerCandidate, const Draw& draw)
      : sampleCap(cap), nSets(sets), threads(nThreads),
        batch(maxNodes, tries, nThreads, memberDrawsPerCandidate),
        prototype(draw) {}

  void carve(Carver& c) {
    batch.carve(c);
    const Index cells = static_cast<Index>(batch.limits.nodes) * nSets;
    const Index cands = static_cast<Index>(batch.limits.largeNodes) * batch.nTry;
    args.carve(c, cells);
    leftMean = c.take<double>(cells);
    rightMean = c.take<double>(cells);
    splitVar = c.take<int>(batch.limits.nodes);
    noSplit = c.take<int>(batch.limits.nodes);
    candGain = c.take<double>(cands * nSets);
    candSplit = c.take<double>(cands * nSets);
    candSide = c.take<unsigned char>(cands * nSets);
    books = c.take<SearchBook<Draw>>(threads);
    ownSlots = c.take<CandidateSlots>(threads);
    for (int i = 0; i < threads; ++i) {
      // The books live in R's transient memory; they own nothing themselves.
      if (books) {
        new (&books[i]) SearchBook<Draw>(prototype);
        books[i].carve(c, nSets);
        new (&ownSlots[i]) CandidateSlots();
        ownSlots[i].carve(c, sampleCap, nSets);
      } else {
        SearchBook<Draw> measure(prototype);
        measure.carve(c, nSets);
        CandidateSlots slots;
        slots.carve(c, sampleCap, nSets);
      }
    }
  }
};

template <class Draw, class Rows>
class BatchSearcher : public BatchSearch<BatchSearcher<Draw, Rows>> {
  using Base = BatchSearch<BatchSearcher<Draw, Rows>>;

 public:
  BatchSearcher(const TreeData& t, const Rows& rows, TreeWorkspace<Draw>& w,
                BatchMemory<Draw>& m, WorkerPool& pool,
                BlockFiller uniforms = BlockFiller())
      : Base(m.batch, pool, w.maxNodes, uniforms),
        t_(t), rows_(rows), w_(w), m_(m) {}

  // This search keeps no carried lists (the kernel serves every numeric
  // candidate): its calls grow one tree or a few, which would not pay for
  // the lists' setup, and a large node's lists would be divided on one
  // worker while the others wait.
  void startTree(const int* status) {
    status_ = status;
    this->restart();
  }
  const NodeArgs& search(int k, int lastNode) { return this->next(k, lastNode); }
  // The children's means were computed by the worker that searched the node.
  double childMean(int s, bool right, int /*start*/, int /*count*/) const {
    const Index at = static_cast<Index>(this->current()) * t_.nSets + s;
    return right ? m_.rightMean[at] : m_.leftMean[at];
  }

  // The family's part of BatchSearch.
  bool nodeOpen(int node) const {
    for (int s = 0; s < t_.nSets; ++s)
      if (status_[node + static_cast<Index>(s) * w_.maxNodes] == StatusOpen)
        return true;
    return false;
  }
  Index addNode(int b, int node) {
    fillNodeArgs(w_, status_, node, m_.args, b);
    m_.noSplit[b] = 0;
    const Index last = node + static_cast<Index>(t_.nSets - 1) * w_.maxNodes;
    return 1 + rows_.memberDraws(status_[last] == StatusOpen, w_.nodeCount[last]);
  }
  Index nodeCases(int b) const {
    const NodeArgs n = args(b);
    Index c = 0;
    for (int s = 0; s < t_.nSets; ++s)
      if (n.open(s)) c += n.nodeCount[s];
    return c;
  }
  void resetDraw() { m_.books[0].draw.reset(); }
  int drawNext(const double* u) {
    BlockUniforms block{u};
    return m_.books[0].draw.next(block);
  }
  void evaluateCandidate(int b, int cand, int v, int worker,
                         const double* memberUniforms) {
    const NodeArgs n = args(b);
    double* gain = m_.candGain + static_cast<Index>(cand) * t_.nSets;
    double* split = m_.candSplit + static_cast<Index>(cand) * t_.nSets;
    unsigned char* side = m_.candSide + static_cast<Index>(cand) * t_.nSets;
    for (int s = 0; s < t_.nSets; ++s) {
      gain[s] = split[s] = 0.0;
      side[s] = 0;
    }
    const CandidateSlots& slots = m_.ownSlots[worker];
    BlockUniforms u{memberUniforms};
    // The worker's slots may have served another node since this one's
    // responses were last gathered into them.
    gatherResponses(t_, n, slots.slotY);
    evaluateSets(t_, n, rows_, slots, v, u, nullptr, gain, split, nullptr, side);
  }
  void beginReduce(int b, int worker) {
    beginSearch(args(b), m_.books[worker], t_.nSets);
  }
  bool takeCandidate(int b, int cand, int v, int worker, double& best) {
    const Index at = static_cast<Index>(cand) * t_.nSets;
    return joint::takeCandidate(t_, args(b), m_.books[worker], m_.candGain + at,
                                m_.candSplit + at, nullptr, m_.candSide + at, v,
                                best);
  }
  // The winner's values are gathered again from the same uniforms, into the
  // node's slots of the shared arrays, which no other node uses.
  void finishReduce(int b, int worker, int winner,
                    const double* memberUniforms, double /*best*/) {
    const NodeArgs n = args(b);
    if (winner >= 0) {
      BlockUniforms u{memberUniforms};
      gatherCandidate(t_, n, rows_, w_.search.bestValue, winner, u,
                      m_.ownSlots[worker].memberDraws);
    }
    finishSearch(t_, n, m_.books[worker], w_.search.bestValue,
                 m_.ownSlots[worker].sortOrder, nullptr);
  }
  // slotValue, slotY and bestValue are indexed by data set and slot, and the
  // runs of the batch's nodes are disjoint in every data set, so these are
  // shared. sortedValue, sortOrder, memberDraws and the kernel's scratch are
  // indexed by slot alone, and runs of two nodes in different data sets may
  // cover the same slots: those are the worker's own.
  void searchSequential(int b, int worker, const double* uniforms) {
    CandidateSlots slots = w_.search.slots;
    slots.sortedValue = m_.ownSlots[worker].sortedValue;
    slots.sortOrder = m_.ownSlots[worker].sortOrder;
    slots.memberDraws = m_.ownSlots[worker].memberDraws;
    slots.sort = m_.ownSlots[worker].sort;
    BlockUniforms u{uniforms};
    searchNode(t_, args(b), rows_, m_.books[worker], slots, w_.search.bestValue,
               u, nullptr);
  }
  // The means the grower would compute over the children's runs, computed
  // here so that this part of the work is spread over the workers too.
  void childMeans(int b) {
    const NodeArgs n = args(b);
    if (*n.noSplit == 1) return;
    const Index at = static_cast<Index>(b) * t_.nSets;
    for (int s = 0; s < t_.nSets; ++s) {
      if (!n.open(s)) continue;
      m_.leftMean[at + s] =
          runMean(t_, s, n.nodeStart[s], n.splitEnd[s] - n.nodeStart[s] + 1);
      m_.rightMean[at + s] =
          runMean(t_, s, n.splitEnd[s] + 1, n.nodeEnd[s] - n.splitEnd[s]);
    }
  }
  const NodeArgs& result(int b) {
    current_ = args(b);
    return current_;
  }

 private:
  NodeArgs args(int b) const {
    return m_.args.at(b, t_.nSets, status_, w_.maxNodes, m_.batch.node[b],
                      m_.splitVar + b, m_.noSplit + b);
  }

  const TreeData& t_;
  const Rows& rows_;
  TreeWorkspace<Draw>& w_;
  BatchMemory<Draw>& m_;
  const int* status_ = nullptr;
  NodeArgs current_{};
};

}  // namespace joint
}  // namespace talvo

#endif
