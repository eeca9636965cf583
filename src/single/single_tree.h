// The single-data-set grower, with the search of the visited nodes left to a
// Searcher: the sequential one below, or the threaded one.
#ifndef TALVO_SINGLE_TREE_H
#define TALVO_SINGLE_TREE_H

#include <initializer_list>

#include "single_search.h"

namespace talvo {
namespace single {

inline double runMean(const SampleData& d, int from, int count) {
  return runningMean(count, [&](Index j) {
    return d.ySample[d.caseIndex[from + j] - 1];
  });
}

// Arguments and results of the search of one node.
struct NodeSearch {
  int node = 0;
  int start = 0;
  int end = 0;
  int count = 0;
  double sum = 0.0;
  int splitVar = 0;
  double gain = 0.0;
  double splitPoint = 0.0;
  int splitEnd = 0;
  int noSplit = 0;
  int missingLeft = 0;
  double leftMean = 0.0;  // filled by the threaded searcher only
  double rightMean = 0.0;

  void set(int k, const TreeWorkspace& w, const double* nodeMean) {
    node = k;
    start = w.nodeStart[k];
    count = w.nodeCount[k];
    end = start + count - 1;
    sum = count * nodeMean[k];
    splitVar = 0;
    gain = 0.0;
    splitPoint = 0.0;
    splitEnd = 0;
    noSplit = 0;
    missingLeft = 0;
  }
  SearchResult result() {
    return SearchResult{&splitVar, &gain, &splitPoint, &splitEnd, &noSplit,
                        &missingLeft};
  }
};

// Searches each node when the grower reaches it, on the thread that grows
// the tree, drawing from that tree's uniform source.
template <class Uniforms = StreamUniforms>
class StreamSearcher {
 public:
  StreamSearcher(const SampleData& d, TreeWorkspace& w, Uniforms& uniforms)
      : d_(d), w_(w), uniforms_(uniforms) {}
  void startTree(const TreeRecord& rec) {
    nodeMean_ = rec.nodeMean;
    startTreeOrder(d_, w_, [&](int count, auto task) {
      for (int v = 0; v < count; ++v) task(v, w_.search.slots);
    });
  }
  const NodeSearch& search(int k, int /*lastUsed*/) {
    n_.set(k, w_, nodeMean_);
    searchNode(d_, n_.start, n_.end, n_.sum, n_.count, n_.result(),
               w_.search.list, w_.search.varWeight, w_.search.slots,
               w_.search.bestValue, uniforms_, &w_.order);
    return n_;
  }
  // Mean response of a child of the node just searched.
  double childMean(bool /*right*/, int start, int count) const {
    return runMean(d_, start, count);
  }

 private:
  const SampleData& d_;
  TreeWorkspace& w_;
  Uniforms& uniforms_;
  const double* nodeMean_ = nullptr;
  NodeSearch n_;
};

// Grows one tree; everything whose order matters (records, children, their
// slots, the importance table, the capacity rule) happens here in slot order.
template <class Searcher>
void growTree(const SampleData& d, const TreeRecord& rec, int terminalSize,
              double* purityGain, int* varUsed, TreeWorkspace& w,
              Searcher& searcher) {
  const int maxNodes = rec.maxNodes;
  for (int k = 0; k < maxNodes; ++k) {
    rec.nodeStatus[k] = StatusAbsent;
    w.nodeStart[k] = 0;
    w.nodeCount[k] = 0;
    rec.nodeMean[k] = 0.0;
  }
  for (int s = 0; s < d.sampleSize; ++s) d.caseIndex[s] = s + 1;
  w.nodeStart[0] = 0;
  w.nodeCount[0] = d.sampleSize;
  rec.nodeStatus[0] = StatusOpen;
  rec.nodeMean[0] = runMean(d, 0, d.sampleSize);
  searcher.startTree(rec);

  int lastUsed = 0;
  for (int k = 0; k < maxNodes - 2 && k <= lastUsed && lastUsed < maxNodes - 2;
       ++k) {
    if (rec.nodeStatus[k] != StatusOpen) continue;
    const NodeSearch& n = searcher.search(k, lastUsed);
    if (n.noSplit == 1) {
      rec.nodeStatus[k] = StatusLeaf;
      continue;
    }
    rec.splitVar[k] = n.splitVar;
    varUsed[n.splitVar - 1] = 1;
    rec.splitPoint[k] = n.splitPoint;
    purityGain[n.splitVar - 1] += n.gain;
    rec.nodeStatus[k] = n.missingLeft ? StatusInnerMissingLeft : StatusInner;

    const int left = lastUsed + 1;
    const int right = lastUsed + 2;
    w.nodeCount[left] = n.splitEnd - n.start + 1;
    w.nodeStart[left] = n.start;
    w.nodeCount[right] = n.end - n.splitEnd;
    w.nodeStart[right] = n.splitEnd + 1;
    for (const int child : {left, right}) {
      rec.nodeMean[child] = searcher.childMean(child == right, w.nodeStart[child],
                                               w.nodeCount[child]);
      rec.nodeStatus[child] =
          w.nodeCount[child] <= terminalSize ? StatusLeaf : StatusOpen;
    }
    rec.leftChild[k] = left + 1;
    rec.rightChild[k] = right + 1;
    lastUsed = right;
  }

  int absent = 0;
  for (int k = 0; k < maxNodes; ++k) {
    if (rec.nodeStatus[k] == StatusAbsent) ++absent;
    if (rec.nodeStatus[k] == StatusOpen) rec.nodeStatus[k] = StatusLeaf;
  }
  *rec.treeSize = maxNodes - absent;
}

}  // namespace single
}  // namespace talvo

#endif
