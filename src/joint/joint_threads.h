// The threaded searcher of the joint grower: batches of nodes searched by a
// worker pool, with results identical to the sequential search's.
#ifndef TALVO_JOINT_THREADS_H
#define TALVO_JOINT_THREADS_H

#include <new>

#include "joint_tree.h"
#include "engine/batch_search.h"

namespace talvo {
namespace joint {

// Everything the threaded searcher needs beyond the tree workspace, obtained
// once per call before any worker starts.
template <class Draw>
struct BatchMemory {
  Index sampleCap;
  int nSets;
  int nTry;
  int threads;
  BatchLimits limits;
  Index uniformCap;
  Draw prototype;

  int* node = nullptr;  // node number of each batch position
  int* argStart = nullptr;  // search arguments, position b at b*nSets + s
  int* argEnd = nullptr;
  int* argCount = nullptr;
  double* argSum = nullptr;
  double* argGain = nullptr;
  double* argSplit = nullptr;
  int* argSplitEnd = nullptr;
  double* leftMean = nullptr;  // children's mean responses, as argSplit
  double* rightMean = nullptr;
  int* splitVar = nullptr;  // one per position
  int* noSplit = nullptr;
  Index* uniformFrom = nullptr;  // first uniform of each position; one more
  Index* candidateStride = nullptr;  // uniforms per candidate of each position
  double* uniforms = nullptr;
  int* large = nullptr;
  int* whole = nullptr;
  int* candVar = nullptr;       // large node i, candidate j at i*nTry + j
  double* candGain = nullptr;   // and data set s at (i*nTry + j)*nSets + s
  double* candSplit = nullptr;
  SearchBook<Draw>* books = nullptr;  // one per worker
  CandidateSlots* ownSlots = nullptr;

  BatchMemory(Index cap, int sets, int tries, int nThreads, int maxNodes,
              Index memberDrawsPerCandidate, const Draw& draw)
      : sampleCap(cap), nSets(sets), nTry(tries < 0 ? 0 : tries),
        threads(nThreads), limits(batchLimits(maxNodes, nThreads)),
        prototype(draw) {
    uniformCap = static_cast<Index>(nTry) * (limits.nodes + memberDrawsPerCandidate);
  }

  void carve(Carver& c) {
    const Index cells = static_cast<Index>(limits.nodes) * nSets;
    const Index cands = static_cast<Index>(limits.largeNodes) * nTry;
    node = c.take<int>(limits.nodes);
    argStart = c.take<int>(cells);
    argEnd = c.take<int>(cells);
    argCount = c.take<int>(cells);
    argSum = c.take<double>(cells);
    argGain = c.take<double>(cells);
    argSplit = c.take<double>(cells);
    argSplitEnd = c.take<int>(cells);
    leftMean = c.take<double>(cells);
    rightMean = c.take<double>(cells);
    splitVar = c.take<int>(limits.nodes);
    noSplit = c.take<int>(limits.nodes);
    uniformFrom = c.take<Index>(limits.nodes + 1);
    candidateStride = c.take<Index>(limits.nodes);
    uniforms = c.take<double>(uniformCap);
    large = c.take<int>(limits.largeNodes);
    whole = c.take<int>(limits.nodes);
    candVar = c.take<int>(cands);
    candGain = c.take<double>(cands * nSets);
    candSplit = c.take<double>(cands * nSets);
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
class BatchSearcher {
 public:
  BatchSearcher(const TreeData& t, const Rows& rows, TreeWorkspace<Draw>& w,
                BatchMemory<Draw>& m, WorkerPool& pool)
      : t_(t), rows_(rows), w_(w), m_(m), pool_(pool) {}

  void startTree(const int* status) {
    status_ = status;
    count_ = 0;
    cursor_ = 0;
  }

  const NodeArgs& search(int k, int lastNode) {
    if (cursor_ >= count_ || m_.node[cursor_] != k) {
      prepare(k, lastNode);
      searchBatch(*this, pool_, count_, m_.limits, m_.large, m_.whole);
    }
    current_ = args(cursor_++);
    return current_;
  }
  // The children's means were computed by the worker that searched the node.
  double childMean(int s, bool right, int /*start*/, int /*count*/) const {
    const Index at = static_cast<Index>(cursor_ - 1) * t_.nSets + s;
    return right ? m_.rightMean[at] : m_.leftMean[at];
  }

  // The engine interface of searchBatch.
  int candidates() const { return m_.nTry; }
  Index cases(int b) const {
    const NodeArgs n = args(b);
    Index c = 0;
    for (int s = 0; s < t_.nSets; ++s)
      if (n.open(s)) c += n.nodeCount[s];
    return c;
  }
  void prepareLarge(int i, int b) {
    SearchBook<Draw>& book = m_.books[0];
    book.draw.reset();
    for (int j = 0; j < m_.nTry; ++j) {
      BlockUniforms u{candidateUniforms(b, j)};
      m_.candVar[i * m_.nTry + j] = book.draw.next(u);
    }
  }
  void evaluate(int i, int b, int j, int worker) {
    const NodeArgs n = args(b);
    const Index at = (static_cast<Index>(i) * m_.nTry + j) * t_.nSets;
    double* gain = m_.candGain + at;
    double* split = m_.candSplit + at;
    for (int s = 0; s < t_.nSets; ++s) gain[s] = split[s] = 0.0;
    const CandidateSlots& slots = m_.ownSlots[worker];
    BlockUniforms u{candidateUniforms(b, j) + 1};
    // The worker's slots may have served another node since this one's
    // responses were last gathered into them.
    gatherResponses(t_, n, slots.slotY);
    gatherCandidate(t_, n, rows_, slots.slotValue, m_.candVar[i * m_.nTry + j],
                    u);
    evaluateSets(t_, n, slots, gain, split);
  }
  // Takes the candidates in draw order exactly as the sequential search does:
  // a data set's split point moves to a candidate's only where it gained, and
  // only a strictly greater score replaces the best.
  void reduce(int i, int b, int worker) {
    const NodeArgs n = args(b);
    SearchBook<Draw>& book = m_.books[worker];
    beginSearch(n, book, t_.nSets);
    double bestScore = 0.0;
    int winner = -1;
    for (int j = 0; j < m_.nTry; ++j) {
      const Index at = (static_cast<Index>(i) * m_.nTry + j) * t_.nSets;
      const double* gain = m_.candGain + at;
      for (int s = 0; s < t_.nSets; ++s)
        if (n.open(s) && gain[s] > 0.0) book.candSplit[s] = m_.candSplit[at + s];
      const double score = jointScore(t_, n, gain);
      if (score > bestScore) {
        bestScore = score;
        acceptCandidate(t_, n, book, gain, m_.candVar[i * m_.nTry + j]);
        winner = j;
      }
    }
    // The winner's values are gathered again from the same uniforms, into
    // the node's slots of the shared arrays, which no other node uses.
    if (winner >= 0) {
      BlockUniforms u{candidateUniforms(b, winner) + 1};
      gatherCandidate(t_, n, rows_, w_.search.bestValue,
                      m_.candVar[i * m_.nTry + winner], u);
    }
    finishSearch(t_, n, book, w_.search.bestValue,
                 m_.ownSlots[worker].sortOrder);
    computeChildMeans(b);
  }
  // slotValue, slotY and bestValue are indexed by data set and slot, and the
  // runs of the batch's nodes are disjoint in every data set, so these are
  // shared. sortedValue, sortOrder and the kernel's scratch are indexed by
  // slot alone, and runs of two nodes in different data sets may cover the
  // same slots: those are the worker's own.
  void searchWhole(int b, int worker) {
    const NodeArgs n = args(b);
    CandidateSlots slots = w_.search.slots;
    slots.sortedValue = m_.ownSlots[worker].sortedValue;
    slots.sortOrder = m_.ownSlots[worker].sortOrder;
    slots.sort = m_.ownSlots[worker].sort;
    BlockUniforms u{m_.uniforms + m_.uniformFrom[b]};
    searchNode(t_, n, rows_, m_.books[worker], slots, w_.search.bestValue, u);
    computeChildMeans(b);
  }

 private:
  NodeArgs args(int b) const {
    const Index at = static_cast<Index>(b) * t_.nSets;
    return NodeArgs{m_.argStart + at, m_.argEnd + at,  m_.argSum + at,
                    m_.argCount + at, status_,         w_.maxNodes,
                    m_.node[b],       m_.splitVar + b, m_.argGain + at,
                    m_.argSplit + at, m_.argSplitEnd + at, m_.noSplit + b};
  }
  // The means the grower would compute over the children's runs, computed
  // here so that this part of the work is spread over the workers too.
  void computeChildMeans(int b) {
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
  const double* candidateUniforms(int b, int j) const {
    return m_.uniforms + m_.uniformFrom[b] + j * m_.candidateStride[b];
  }

  // Chooses the batch starting at node k and draws its uniforms, on the
  // thread of the call, in the order the sequential search would draw them.
  void prepare(int k, int lastNode) {
    const int nSets = t_.nSets;
    const Index stride = w_.maxNodes;
    Index total = 0;
    count_ = 0;
    const int count = collectBatch(
        k, lastNode, w_.maxNodes, m_.limits.nodes,
        [&](int node) {
          for (int s = 0; s < nSets; ++s)
            if (status_[node + s * stride] == StatusOpen) return true;
          return false;
        },
        [&](int node) {
          const int b = count_;
          const Index at = static_cast<Index>(b) * nSets;
          fillNodeArgs(w_, status_, node, m_.argStart + at, m_.argEnd + at,
                       m_.argCount + at, m_.argSum + at, m_.argGain + at);
          m_.node[b] = node;
          m_.noSplit[b] = 0;
          const Index last = node + (nSets - 1) * stride;
          m_.candidateStride[b] =
              1 + rows_.memberDraws(status_[last] == StatusOpen, w_.nodeCount[last]);
          m_.uniformFrom[b] = total;
          total += m_.nTry * m_.candidateStride[b];
          ++count_;
        });
    count_ = count;
    for (Index i = 0; i < total; ++i) m_.uniforms[i] = host::uniform();
    cursor_ = 0;
  }

  const TreeData& t_;
  const Rows& rows_;
  TreeWorkspace<Draw>& w_;
  BatchMemory<Draw>& m_;
  WorkerPool& pool_;
  const int* status_ = nullptr;
  int count_ = 0;
  int cursor_ = 0;
  NodeArgs current_{};
};

}  // namespace joint
}  // namespace talvo

#endif
