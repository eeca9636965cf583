// The stored trees of the interface's growth: the six tree vectors, their
// layouts, and a store in which a fit's trees wait outside R's heap until
// the fit is done.
//
// A fit grown in chunks would otherwise make the vectors of every chunk in
// R's heap and join them at the end, twice the trees' memory and the garbage
// collections that come with it. With a store, each call's trees stay in the
// blocks they were grown in (memory of the store's own), and the store makes
// the forest's vectors once, every tree cut or padded to the largest one.
#ifndef TALVO_TREE_STORE_H
#define TALVO_TREE_STORE_H

#include <vector>

#include <Rinternals.h>

#include "talvo/types.h"

namespace talvo {

// How a tree vector lays out its cells: one per node and tree (the tree's
// shape, shared by the data sets), one per node, data set and tree, data set
// after data set (PerSet), or one per data set, node and tree, the data sets
// of a node side by side (Interleaved: the split points).
enum class Layout { Shape, PerSet, Interleaved };

struct TreeVector {
  const char* name;  // in the result's 'trees'
  SEXPTYPE type;
  Layout layout;
};

// The stored trees, in the order of the result's 'trees'.
const TreeVector treeVectors[] = {
    {"status", INTSXP, Layout::PerSet},     {"value", REALSXP, Layout::PerSet},
    {"point", REALSXP, Layout::Interleaved}, {"left", INTSXP, Layout::Shape},
    {"right", INTSXP, Layout::Shape},        {"var", INTSXP, Layout::Shape}};
const int TreeVectorCount = sizeof treeVectors / sizeof treeVectors[0];

inline std::size_t cellSize(SEXPTYPE type) {
  return type == INTSXP ? sizeof(int) : sizeof(double);
}

// An R vector with dimensions dims[0 .. rank-1], the joint ones naming the
// data sets (a single-data-set forest leaves out the dimension of 1).
SEXP arrayOf(SEXPTYPE type, const Index* dims, int rank, bool joint, int setDim);

// The R vector of tree vector tv for nTrees trees of m node slots.
SEXP treeArray(const TreeVector& tv, Index m, int nSets, Index nTrees, bool joint);

// The trees of a fit. Each growth call takes a chunk of blocks (one per tree
// vector, maxNodes slots per tree, zero-filled) and, once its trees are
// grown, places them: tree i of the fit is then tree pos of that chunk. A
// chunk no tree is placed in any more is released.
class TreeStore {
 public:
  TreeStore(int trees, int nSets, bool joint);
  ~TreeStore();
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  int trees() const { return static_cast<int>(places_.size()); }
  int sets() const { return nSets_; }
  bool joint() const { return joint_; }

  // A new chunk for nTrees trees of maxNodes slots: its index, or -1 where
  // the memory could not be had. Allocates no memory of R's.
  int addChunk(int nTrees, int maxNodes);
  void* block(int chunk, int vector) const { return chunks_[chunk].block[vector]; }
  // Tree 'tree' of the fit is tree 'pos' of 'chunk', with 'size' nodes.
  void place(int tree, int chunk, int pos, int size);
  bool placed(int tree) const { return places_[tree].chunk >= 0; }

  // The first count trees as the growth call hands back its trees: a list
  // of m (the largest tree) and the six vectors, copied on up to 'threads'
  // threads. Every one of those trees must be placed.
  SEXP handBack(int count, int threads) const;
  // The same trees packed (packTrees() of stored_forest.h), their grown
  // vectors made in memory of the store's own and released again, so that
  // R's heap sees only the packed form; handBack() where packTrees() leaves
  // them as they are.
  SEXP handBackPacked(int count, int threads);

 private:
  struct Chunk {
    void* block[TreeVectorCount] = {};
    int maxNodes = 0;
    int users = 0;
  };
  struct Place {
    int chunk = -1;
    int pos = 0;
    int size = 0;
  };
  void releaseChunk(Chunk& c);
  int largestTree(int count) const;
  // Writes the first count trees, m slots each, into the vectors at out[k]
  // (the layouts of treeVectors) on up to 'threads' threads.
  void copyTrees(char* const* out, int count, int m, int threads) const;
  void releaseScratch();
  void* scratch_[TreeVectorCount] = {};
  int nSets_;
  bool joint_;
  std::vector<Chunk> chunks_;
  std::vector<Place> places_;
};

// The store behind an external pointer made by Iface_newTreeStore, or an R
// error naming routine.
TreeStore& treeStoreOf(SEXP pointer, const char* routine);

}  // namespace talvo

#endif
