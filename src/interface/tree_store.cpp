/*
 * Keeps the trees of a fit in C-allocated blocks while they are grown and turns them into R
 * vectors once, at the end. A growth call takes a chunk, fills its blocks and places its trees;
 * the table of places then says where each tree lies and when a chunk has lost its last user.
 * Handing back finds the largest tree and copies the leading trees at that width, either straight
 * into R vectors or through scratch memory that is packed. R code holds the store through a tagged
 * external pointer, whose finalizer deletes it.
 */
#include "tree_store.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/worker_pool.h"
#include "interface_entry_points.h"
#include "stored_forest.h"

namespace talvo {

// The set dimension is left out of the dim attribute unless joint, yet still counts in the cells,
// so it must be 1 when dropped: dims {5, 1, 10} with setDim 1 give 50 cells shaped 5 x 10. A
// setDim of -1 matches no dimension, and rank may be at most 3, the room in kept.
SEXP arrayOf(SEXPTYPE type, const Index* dims, int rank, bool joint, int setDim) {
  int kept[3];
  int count = 0;
  Index cells = 1;
  for (int i = 0; i < rank; ++i) {
    cells *= dims[i];
    if (i != setDim || joint) kept[count++] = static_cast<int>(dims[i]);
  }
  SEXP v = PROTECT(Rf_allocVector(type, cells));
  SEXP d = PROTECT(Rf_allocVector(INTSXP, count));
  for (int i = 0; i < count; ++i) INTEGER(d)[i] = kept[i];
  Rf_setAttrib(v, R_DimSymbol, d);
  // The vector goes back unprotected; the caller must protect it or store it in a protected object
  // before allocating again.
  UNPROTECT(2);
  return v;
}

SEXP treeArray(const TreeVector& tv, Index m, int nSets, Index nTrees, bool joint) {
  if (tv.layout == Layout::PerSet) {
    const Index dims[] = {m, nSets, nTrees};
    return arrayOf(tv.type, dims, 3, joint, 1);
  }
  if (tv.layout == Layout::Interleaved) {
    const Index dims[] = {nSets, m, nTrees};
    return arrayOf(tv.type, dims, 3, joint, 0);
  }
  const Index dims[] = {m, nTrees};
  return arrayOf(tv.type, dims, 2, joint, -1);
}

TreeStore::TreeStore(int trees, int nSets, bool joint)
    : nSets_(nSets), joint_(joint), places_(static_cast<std::size_t>(trees)) {}

TreeStore::~TreeStore() {
  for (Chunk& c : chunks_) releaseChunk(c);
  releaseScratch();
}

// Nulling the pointers makes a second release harmless, which the destructor relies on: it also
// visits chunks that place() has already emptied.
void TreeStore::releaseChunk(Chunk& c) {
  for (void*& b : c.block) {
    std::free(b);
    b = nullptr;
  }
}

int TreeStore::addChunk(int nTrees, int maxNodes) {
  try {
    chunks_.emplace_back();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  Chunk& c = chunks_.back();
  c.maxNodes = maxNodes;
  const Index shape = static_cast<Index>(nTrees) * maxNodes;
  for (int k = 0; k < TreeVectorCount; ++k) {
    const Index cells = treeVectors[k].layout == Layout::Shape ? shape : shape * nSets_;
    // At least one cell is requested, so a null result means failure even for a chunk of no trees.
    c.block[k] = std::calloc(cells > 0 ? cells : 1, cellSize(treeVectors[k].type));
    if (!c.block[k]) {
      // The emptied chunk stays in the list, which keeps the indices of all chunks equal to their
      // positions.
      releaseChunk(c);
      return -1;
    }
  }
  return static_cast<int>(chunks_.size()) - 1;
}

void TreeStore::place(int tree, int chunk, int pos, int size) {
  Place& p = places_[tree];
  // Only a tree that moves away can release a chunk, so a new chunk with no users yet keeps its
  // blocks until its trees are placed.
  if (p.chunk >= 0 && --chunks_[p.chunk].users == 0) releaseChunk(chunks_[p.chunk]);
  p = Place{chunk, pos, size};
  ++chunks_[chunk].users;
}

// Starting from 1 gives the vectors at least one node slot per tree, also when count is 0.
int TreeStore::largestTree(int count) const {
  int m = 1;
  for (int t = 0; t < count; ++t) m = places_[t].size > m ? places_[t].size : m;
  return m;
}

void TreeStore::copyTrees(char* const* out, int count, int m, int threads) const {
  // each tree's nodes, the slots past them cleared
  auto copy = [&](char* to, const char* from, Index cells, Index width, Index cell) {
    std::memcpy(to, from, cells * cell);
    std::memset(to + cells * cell, 0, (width - cells) * cell);
  };
  // The product is formed in double because it could overflow an int. 100 trees of 500 slots in 2
  // sets make exactly 1e5 cells and still run on one thread.
  const bool large = static_cast<double>(count) * m * nSets_ > 1e5;
  // Each item writes only the slices of its own tree and calls nothing of R's, so the items can
  // run in any order on any thread.
  spreadItems(count, large ? usableThreads(threads) : 1, [&](Index t) {
    const Place& p = places_[t];
    const Chunk& c = chunks_[p.chunk];
    const Index stride = c.maxNodes;
    for (int k = 0; k < TreeVectorCount; ++k) {
      const Index cell = static_cast<Index>(cellSize(treeVectors[k].type));
      const char* from = static_cast<const char*>(c.block[k]);
      switch (treeVectors[k].layout) {
        case Layout::Shape:
          copy(out[k] + t * m * cell, from + p.pos * stride * cell, p.size, m, cell);
          break;
        case Layout::PerSet:
          // Every data set has its own padding, so the sets are copied one by one: with 2 sets and
          // m = 5, set 1 of tree 3 starts at cell (3 * 2 + 1) * 5 = 35.
          for (int s = 0; s < nSets_; ++s)
            copy(out[k] + (t * nSets_ + s) * m * cell,
                 from + (static_cast<Index>(p.pos) * nSets_ + s) * stride * cell, p.size, m,
                 cell);
          break;
        case Layout::Interleaved:
          // The used nodes of all sets form one run here, so a single copy does: a tree of 3 nodes
          // in 2 sets with m = 5 copies 6 cells and clears the other 4.
          copy(out[k] + t * m * nSets_ * cell, from + p.pos * stride * nSets_ * cell,
               static_cast<Index>(p.size) * nSets_, static_cast<Index>(m) * nSets_, cell);
          break;
      }
    }
  });
}

SEXP TreeStore::handBack(int count, int threads) const {
  const int m = largestTree(count);
  SEXP trees = PROTECT(Rf_allocVector(VECSXP, TreeVectorCount + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, TreeVectorCount + 1));
  SET_STRING_ELT(names, 0, Rf_mkChar("m"));
  SET_VECTOR_ELT(trees, 0, Rf_ScalarInteger(m));
  char* out[TreeVectorCount];
  for (int k = 0; k < TreeVectorCount; ++k) {
    SEXP v = treeArray(treeVectors[k], m, nSets_, count, joint_);
    // Storing each vector in the protected list at once keeps it alive through the allocations
    // that follow.
    SET_VECTOR_ELT(trees, k + 1, v);
    SET_STRING_ELT(names, k + 1, Rf_mkChar(treeVectors[k].name));
    out[k] = bytesOf(v);
  }
  Rf_setAttrib(trees, R_NamesSymbol, names);
  copyTrees(out, count, m, threads);
  UNPROTECT(2);
  return trees;
}

void TreeStore::releaseScratch() {
  for (void*& b : scratch_) {
    std::free(b);
    b = nullptr;
  }
}

// Scratch lives in the store and not in locals because an R error jumps past any cleanup here;
// what such an error left behind is freed by the release at the start of the next call, or by the
// destructor.
SEXP TreeStore::handBackPacked(int count, int threads) {
  const int m = largestTree(count);
  const Index shape = static_cast<Index>(m) * count;
  releaseScratch();
  for (int k = 0; k < TreeVectorCount; ++k) {
    const Index cells = treeVectors[k].layout == Layout::Shape ? shape : shape * nSets_;
    // Plain malloc is enough, since copyTrees() writes every slot, padding included.
    scratch_[k] = std::malloc((cells > 0 ? cells : 1) * cellSize(treeVectors[k].type));
    if (!scratch_[k]) {
      releaseScratch();
      Rf_error("Iface_treeStoreTrees: out of memory for the trees");
    }
  }
  copyTrees(reinterpret_cast<char* const*>(scratch_), count, m, threads);
  // The scratch indices follow the order of treeVectors, so reordering that table means changing
  // this list too.
  const StoredTrees g{m,
                      count,
                      static_cast<const int*>(scratch_[0]),
                      static_cast<const double*>(scratch_[1]),
                      static_cast<const double*>(scratch_[2]),
                      static_cast<const int*>(scratch_[3]),
                      static_cast<const int*>(scratch_[4]),
                      static_cast<const int*>(scratch_[5]),
                      nullptr};
  // an R error in packTrees leaves the scratch to the store's release
  SEXP packed = PROTECT(packTrees(g, nSets_, 0, threads));
  // Freed before the fallback, so that the scratch copy and the R vectors of handBack() never
  // exist together.
  releaseScratch();
  if (packed == R_NilValue) {
    UNPROTECT(1);
    return handBack(count, threads);
  }
  UNPROTECT(1);
  return packed;
}

namespace {

// Can run twice for one pointer, by explicit release and then by the garbage collector; the
// cleared address makes the second delete a no-op.
void finalizeStore(SEXP pointer) {
  delete static_cast<TreeStore*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

SEXP storeTag() { return Rf_install("talvo_tree_store"); }

}  // namespace

TreeStore& treeStoreOf(SEXP pointer, const char* routine) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != storeTag() ||
      !R_ExternalPtrAddr(pointer))
    Rf_error("%s: not a live tree store", routine);
  return *static_cast<TreeStore*>(R_ExternalPtrAddr(pointer));
}

}  // namespace talvo

using namespace talvo;

extern "C" SEXP Iface_newTreeStore(SEXP trees, SEXP nSets, SEXP joint) {
  if (TYPEOF(trees) != INTSXP || Rf_xlength(trees) != 1 || INTEGER(trees)[0] < 0 ||
      TYPEOF(nSets) != INTSXP || Rf_xlength(nSets) != 1 || INTEGER(nSets)[0] < 1 ||
      TYPEOF(joint) != LGLSXP || Rf_xlength(joint) != 1 || LOGICAL(joint)[0] == NA_LOGICAL)
    Rf_error("Iface_newTreeStore: the trees, data sets and family must be given");
  TreeStore* store = nullptr;
  try {
    store = new TreeStore(INTEGER(trees)[0], INTEGER(nSets)[0], LOGICAL(joint)[0] != 0);
  } catch (const std::bad_alloc&) {
    Rf_error("Iface_newTreeStore: out of memory");
  }
  SEXP pointer = PROTECT(R_MakeExternalPtr(store, storeTag(), R_NilValue));
  // TRUE asks R to run the finalizer at the end of the session as well.
  R_RegisterCFinalizerEx(pointer, finalizeStore, TRUE);
  UNPROTECT(1);
  return pointer;
}

extern "C" SEXP Iface_treeStoreTrees(SEXP pointer, SEXP count, SEXP threads, SEXP packed) {
  TreeStore& store = treeStoreOf(pointer, "Iface_treeStoreTrees");
  if (TYPEOF(count) != INTSXP || Rf_xlength(count) != 1 || INTEGER(count)[0] < 0 ||
      INTEGER(count)[0] > store.trees() || TYPEOF(threads) != INTSXP ||
      Rf_xlength(threads) != 1 || INTEGER(threads)[0] < 1 || TYPEOF(packed) != LGLSXP ||
      Rf_xlength(packed) != 1 || LOGICAL(packed)[0] == NA_LOGICAL)
    Rf_error("Iface_treeStoreTrees: 'count' must be at most the store's trees, 'threads' at "
             "least 1, 'packed' TRUE or FALSE");
  const int n = INTEGER(count)[0];
  // An unplaced tree has chunk -1, which copyTrees() would use as an index.
  for (int t = 0; t < n; ++t)
    if (!store.placed(t)) Rf_error("Iface_treeStoreTrees: tree %d was never grown", t + 1);
  return LOGICAL(packed)[0] ? store.handBackPacked(n, INTEGER(threads)[0])
                            : store.handBack(n, INTEGER(threads)[0]);
}

// Releasing a store twice is allowed, and a pointer with another tag is ignored without an error.
extern "C" SEXP Iface_releaseTreeStore(SEXP pointer) {
  if (TYPEOF(pointer) == EXTPTRSXP && R_ExternalPtrTag(pointer) == storeTag())
    finalizeStore(pointer);
  return R_NilValue;
}
