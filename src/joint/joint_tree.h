// The joint tree grower, shared by the three joint methods.
#ifndef TALVO_JOINT_TREE_H
#define TALVO_JOINT_TREE_H

#include <initializer_list>

#include "joint_search.h"

namespace talvo {
namespace joint {

// The tree's output record: one slice of the caller's tree vectors.
struct TreeRecord {
  int* leftChild;
  int* rightChild;
  double* splitPoint;
  int* nodeStatus;
  int* splitVar;
  int* treeSize;
  int maxNodes;
};

struct TreeSettings {
  const int* setSize;
  int terminalSize;
  double* purityGain;
  int* varUsed;
};

// The search arguments and results of nodes, each over data sets: node
// position b, data set s at b*nSets + s.
struct NodeArgTable {
  int* start = nullptr;
  int* end = nullptr;
  int* count = nullptr;
  double* sum = nullptr;
  double* gain = nullptr;
  double* split = nullptr;
  int* splitEnd = nullptr;
  int* missingLeft = nullptr;

  void carve(Carver& c, Index cells) {
    start = c.take<int>(cells);
    end = c.take<int>(cells);
    count = c.take<int>(cells);
    sum = c.take<double>(cells);
    gain = c.take<double>(cells);
    split = c.take<double>(cells);
    splitEnd = c.take<int>(cells);
    missingLeft = c.take<int>(cells);
  }
  // The arguments of position b of node node, whose scalar results go to
  // splitVar and noSplit.
  NodeArgs at(int b, int nSets, const int* status, int maxNodes, int node,
              int* splitVar, int* noSplit) const {
    const Index o = static_cast<Index>(b) * nSets;
    return NodeArgs{start + o, end + o,   sum + o,      count + o,
                    status,    maxNodes,  node,         splitVar,
                    gain + o,  split + o, splitEnd + o, noSplit,
                    missingLeft ? missingLeft + o : nullptr};
  }
};

// Everything one tree needs besides its sample and record: the node tables,
// the per-data-set arguments of the search and the search's scratch. Sized
// once and reused by every tree of a forest.
template <class Draw>
struct TreeWorkspace {
  Index sampleCap;
  int nSets;
  int maxNodes;
  int* caseIndex = nullptr;
  int* nodeStart = nullptr;  // node tables, node k of data set s at k + s*maxNodes
  int* nodeCount = nullptr;
  double* nodeMean = nullptr;
  NodeArgTable args;  // the search arguments of one node
  SearchScratch<Draw> search;
  CarriedOrder order;  // every key's order, carried down the tree
  ForestOrder* forest = nullptr;  // the call's order of all cases, if any
  bool keepsOrder = true;  // false: no memory for the lists (the threaded search)
  int* rootSize = nullptr;  // cases at the root per data set, 0 where not open

  TreeWorkspace(Index cap, int sets, int nodes, const Draw& draw)
      : sampleCap(cap), nSets(sets), maxNodes(nodes), search(cap, sets, draw) {}

  void carve(Carver& c) {
    const Index cells = static_cast<Index>(maxNodes) * nSets;
    caseIndex = c.take<int>(sampleCap * nSets);
    nodeStart = c.take<int>(cells);
    nodeCount = c.take<int>(cells);
    nodeMean = c.take<double>(cells);
    args.carve(c, nSets);
    search.carve(c);
    order.carve(c, keepsOrder ? sampleCap : 0, search.book.draw.variables() * nSets,
                nSets);
    rootSize = c.take<int>(nSets);
  }
  // Whether the tree about to be grown keeps lists; if so, the root's sizes.
  bool startOrder(const int* status, bool wanted = true) {
    if (!order.start(wanted)) return false;
    for (int s = 0; s < nSets; ++s) {
      const Index cell = static_cast<Index>(s) * maxNodes;
      rootSize[s] = status[cell] == StatusOpen ? nodeCount[cell] : 0;
    }
    return true;
  }
};

// Mean response of slots from .. from+count-1 of data set s.
inline double runMean(const TreeData& t, int s, int from, int count) {
  const Index nSets = t.nSets;
  return runningMean(count, [&](Index j) {
    const Index p = t.caseIndex[s + (from + j) * nSets];
    return t.ySample[s + (p - 1) * nSets];
  });
}

// The search arguments of node k, from the node tables into position b of
// args. Returns whether the node is open in some data set; entries of the
// other data sets are left as they were.
template <class Draw>
bool fillNodeArgs(const TreeWorkspace<Draw>& w, const int* status, int k,
                  const NodeArgTable& args, int b) {
  const Index stride = w.maxNodes;
  const Index at = static_cast<Index>(b) * w.nSets;
  bool anyOpen = false;
  for (int s = 0; s < w.nSets; ++s) {
    const Index cell = k + s * stride;
    if (status[cell] != StatusOpen) continue;
    anyOpen = true;
    args.start[at + s] = w.nodeStart[cell];
    args.count[at + s] = w.nodeCount[cell];
    args.end[at + s] = args.start[at + s] + args.count[at + s] - 1;
    args.sum[at + s] =
        static_cast<double>(args.count[at + s]) * w.nodeMean[cell];
    args.gain[at + s] = 0.0;
  }
  return anyOpen;
}

// The tree's carried lists at its root, read off the call's order of all
// cases where there is a usable one, otherwise sorted from the sample.
// run(count, task) runs task(key, slots) for key < count, with scratch
// slots, on one thread or several.
template <class Draw, class Rows, class Run>
void startTreeOrder(const TreeData& t, const Rows& rows, TreeWorkspace<Draw>& w,
                    const int* status, Run run) {
  CarriedOrder& order = w.order;
  ForestOrder* forest = w.forest;
  // the class scan keeps no lists: it sorts every candidate's values
  if (w.startOrder(status)) {
    bool sawNaN = false;
    if (forest && forest->usable) {
      run(order.nKeys, [&](int key, const CandidateSlots& slots) {
        if (t.missing.of(key))
          buildMissingKeyOrder(t, rows, order, w.rootSize, key, slots);
        else
          readKeyOrder(*forest, key, key % t.nSets, order);
      });
    } else {
      sawNaN = transposeSample(t, rows, order, w.rootSize);
      run(order.nKeys, [&](int key, const CandidateSlots& slots) {
        buildKeyOrder(t, rows, order, w.rootSize, key, slots);
      });
    }
    order.countListed(sawNaN);
  }
  if (forest) forest->clearChains();
}

// Searches each node when the grower reaches it, on the thread that grows
// the tree, drawing from that tree's uniform source.
template <class Draw, class Rows, class Uniforms = StreamUniforms>
class StreamSearcher {
 public:
  StreamSearcher(const TreeData& t, const Rows& rows, TreeWorkspace<Draw>& w,
                 Uniforms& uniforms)
      : t_(t), rows_(rows), w_(w), uniforms_(uniforms) {
    args_ = w.args.at(0, w.nSets, nullptr, w.maxNodes, 0, &splitVar_,
                      &noSplit_);
  }
  void startTree(const int* status) {
    args_.nodeStatus = status;
    startTreeOrder(t_, rows_, w_, status, [&](int count, auto task) {
      for (int key = 0; key < count; ++key) task(key, w_.search.slots);
    });
  }
  // Node k, open in some data set, is visited; lastNode is the highest node
  // created so far. The returned arguments hold the search's results.
  const NodeArgs& search(int k, int /*lastNode*/) {
    args_.node = k;
    fillNodeArgs(w_, args_.nodeStatus, k, w_.args, 0);
    noSplit_ = 0;
    searchNode(t_, args_, rows_, w_.search.book, w_.search.slots,
               w_.search.bestValue, uniforms_, &w_.order);
    return args_;
  }
  // Mean response of a child of the node just searched, data set s.
  double childMean(int s, bool /*right*/, int start, int count) const {
    return runMean(t_, s, start, count);
  }

 private:
  const TreeData& t_;
  const Rows& rows_;
  TreeWorkspace<Draw>& w_;
  Uniforms& uniforms_;
  NodeArgs args_;
  int splitVar_ = 0;
  int noSplit_ = 0;
};

// Grows one tree. Searcher decides how and when the visited nodes are
// searched; everything whose order matters (the records, the children, their
// numbers, the importance table, the capacity rule) happens here, node by node
// in creation order.
template <class Draw, class Rows, class Searcher>
void growTree(const TreeData& t, const Rows& /*rows*/, const TreeRecord& rec,
              const TreeSettings& cfg, TreeWorkspace<Draw>& w,
              Searcher& searcher) {
  const int nSets = t.nSets;
  const int maxNodes = rec.maxNodes;
  const Index stride = maxNodes;
  int* status = rec.nodeStatus;

  for (Index i = 0; i < stride * nSets; ++i) status[i] = StatusAbsent;
  for (int s = 0; s < nSets; ++s) {
    for (Index l = 0; l < w.sampleCap; ++l) {
      w.caseIndex[s + l * nSets] = static_cast<int>(l + 1);
    }
    w.nodeStart[s * stride] = 0;
    w.nodeCount[s * stride] = cfg.setSize[s];
    status[s * stride] = StatusOpen;
    w.nodeMean[s * stride] = runMean(t, s, 0, cfg.setSize[s]);
  }
  searcher.startTree(status);

  int lastNode = 0;
  for (int k = 0; k < maxNodes - 2; ++k) {
    bool anyOpen = false;
    for (int s = 0; s < nSets; ++s) {
      if (status[k + s * stride] == StatusOpen) anyOpen = true;
    }
    if (anyOpen) {
      const NodeArgs& n = searcher.search(k, lastNode);
      if (*n.noSplit == 1) {
        for (int s = 0; s < nSets; ++s) {
          const Index cell = k + s * stride;
          // A data set without cases here gets a leaf too; its run is empty,
          // so its mean is 0.0, not whatever an earlier tree left in the table.
          if (status[cell] == StatusAbsent) {
            w.nodeCount[cell] = 0;
            w.nodeMean[cell] = 0.0;
          }
          status[cell] = StatusLeaf;
        }
      } else {
        const int v = *n.splitVar;
        const int left = lastNode + 1;
        const int right = lastNode + 2;
        cfg.varUsed[v - 1] = 1;
        rec.splitVar[k] = v;
        for (int s = 0; s < nSets; ++s) {
          if (!n.open(s)) continue;
          rec.splitPoint[s + static_cast<Index>(k) * nSets] = n.splitPoint[s];
          cfg.purityGain[(v - 1) + static_cast<Index>(s) * t.nVars] += n.bestGain[s];
          w.nodeStart[left + s * stride] = n.nodeStart[s];
          w.nodeCount[left + s * stride] = n.splitEnd[s] - n.nodeStart[s] + 1;
          w.nodeStart[right + s * stride] = n.splitEnd[s] + 1;
          w.nodeCount[right + s * stride] = n.nodeEnd[s] - n.splitEnd[s];
          status[k + s * stride] =
              n.missingLeft && n.missingLeft[s] ? StatusInnerMissingLeft : StatusInner;
        }
        for (int s = 0; s < nSets; ++s) {
          if (!isSplit(status[k + s * stride])) continue;
          for (const int child : {left, right}) {
            const Index cell = child + s * stride;
            w.nodeMean[cell] = searcher.childMean(s, child == right,
                                                  w.nodeStart[cell],
                                                  w.nodeCount[cell]);
            status[cell] =
                w.nodeCount[cell] <= cfg.terminalSize ? StatusLeaf : StatusOpen;
          }
        }
        rec.leftChild[k] = lastNode + 2;
        rec.rightChild[k] = lastNode + 3;
        lastNode += 2;
      }
    }
    if (lastNode >= maxNodes - 2 || lastNode < k + 1) break;
  }

  int size = maxNodes;
  for (int k = maxNodes - 1; k >= 0; --k) {
    bool absent = true;
    for (int s = 0; s < nSets; ++s) {
      int& st = status[k + s * stride];
      if (st == StatusOpen) st = StatusLeaf;
      if (st != StatusAbsent) absent = false;
    }
    if (absent) --size;
  }
  *rec.treeSize = size;
}

template <class Draw, class Rows>
void growTree(const TreeData& t, const Rows& rows, const TreeRecord& rec,
              const TreeSettings& cfg, TreeWorkspace<Draw>& w) {
  StreamUniforms stream;
  StreamSearcher<Draw, Rows> searcher(t, rows, w, stream);
  growTree(t, rows, rec, cfg, w, searcher);
}

}  // namespace joint
}  // namespace talvo

#endif
