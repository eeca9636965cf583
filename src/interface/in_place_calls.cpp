// The stream growers through .Call. .C would copy every argument into the
// call and every result out of it again, and a chunk's tree vectors, sized
// for the guessed capacity of every tree, are most of that: here the growers
// work in R's own vectors, and the tree vectors are memory of the call's own
// (not R's heap, which would start R's garbage collector), handed back to R
// at the length the trees fill.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <Rinternals.h>

#include "talvo/types.h"
#include "engine/driver_args.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"

namespace {

using talvo::Index;

// How a tree vector lays out its cells: one per node and tree (the shape),
// one per node, data set and tree, data set after data set (PerSet), or one
// per data set, node and tree, the data sets of a node side by side
// (Interleaved: the split points). A position whose list element gives the
// length of a tree vector has a layout; the vector is made here. PerCase
// vectors are no tree vectors but one cell per case, data set and tree (the
// in-bag counts and the predictions): they are made in R's heap, filled with
// zeros by the call's threads, and left in the list whole.
enum class TreeLayout { None, Shape, PerSet, Interleaved, PerCase };

TreeLayout treeLayoutOf(const char* name, const char* inBagName) {
  if (std::strcmp(name, inBagName) == 0 || std::strcmp(name, "prediction") == 0)
    return TreeLayout::PerCase;
  static const struct {
    const char* name;
    TreeLayout layout;
  } table[] = {{"leftChild", TreeLayout::Shape},  {"rightChild", TreeLayout::Shape},
               {"splitVar", TreeLayout::Shape},   {"nodeStatus", TreeLayout::PerSet},
               {"nodeValue", TreeLayout::PerSet}, {"nodeMean", TreeLayout::PerSet},
               {"splitPoint", TreeLayout::Interleaved}};
  for (const auto& entry : table)
    if (std::strcmp(entry.name, name) == 0) return entry.layout;
  return TreeLayout::None;
}

template <class T> struct Element;
template <> struct Element<int*> {
  static const SEXPTYPE type = INTSXP;
  static constexpr const char* typeName = "integer";
  static int* data(SEXP v) { return INTEGER(v); }
};
template <> struct Element<double*> {
  static const SEXPTYPE type = REALSXP;
  static constexpr const char* typeName = "double";
  static double* data(SEXP v) { return REAL(v); }
};

const int MaxPositions = 64;

// What one call holds: the pointer of every position, and for the tree
// vectors their layout, length, type and block. The blocks are released by
// releaseBlocks whether the call ends normally or by an R error.
struct CallState {
  SEXP list;
  const char* routine;
  const char* inBagName;  // the position of the in-bag counts
  bool joint;             // the vectors' dimensions name the data sets
  int count = 0;
  const char* name[MaxPositions] = {};
  void* pointer[MaxPositions] = {};
  TreeLayout layout[MaxPositions] = {};
  R_xlen_t treeLength[MaxPositions] = {};
  SEXPTYPE treeType[MaxPositions] = {};
  std::size_t treeElementSize[MaxPositions] = {};
};

// The positions the growers only read (through pointers to const): the
// predictors and responses, the largest inputs, which are not copied for the
// call even when R holds them elsewhere.
bool readOnly(const char* name) {
  static const char* const names[] = {"xData", "yData", "predictX"};
  for (const char* n : names)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// Checks list element k against its position's type; an element that
// something besides the list may hold, or a scalar (possibly a constant of
// R's code), is replaced in the list by a copy first, so the grower writes
// only into vectors made for the call (the positions it only reads excepted).
// Nothing here owns memory.
template <class T>
void takePosition(CallState& c, const char* name) {
  const int k = c.count++;
  if (k >= MaxPositions || k >= Rf_xlength(c.list))
    Rf_error("%s: too few arguments (%d given)", c.routine,
             static_cast<int>(Rf_xlength(c.list)));
  SEXP v = VECTOR_ELT(c.list, k);
  c.name[k] = name;
  c.layout[k] = treeLayoutOf(name, c.inBagName);
  if (c.layout[k] != TreeLayout::None) {
    // a length beyond R's longest vector would not even convert
    if (!Rf_isNumeric(v) || Rf_xlength(v) != 1 || !(Rf_asReal(v) >= 0) ||
        !(Rf_asReal(v) <= static_cast<double>(R_XLEN_T_MAX)))
      Rf_error("%s: argument %d ('%s') must be the length of the vector it makes",
               c.routine, k + 1, name);
    c.treeLength[k] = static_cast<R_xlen_t>(Rf_asReal(v));
    c.treeType[k] = Element<T>::type;
    c.treeElementSize[k] = sizeof(*static_cast<T>(nullptr));
    return;
  }
  if (TYPEOF(v) != Element<T>::type || Rf_xlength(v) == 0)
    Rf_error("%s: argument %d ('%s') must be a non-empty %s vector", c.routine,
             k + 1, name, Element<T>::typeName);
  if ((MAYBE_SHARED(v) && !readOnly(name)) || Rf_xlength(v) <= 1) {
    v = Rf_duplicate(v);
    SET_VECTOR_ELT(c.list, k, v);
  }
  c.pointer[k] = Element<T>::data(v);
}

// Positions that no routine reads take a vector of either kind.
template <>
void takePosition<void*>(CallState& c, const char* name) {
  const int k = c.count;
  if (k < Rf_xlength(c.list) && TYPEOF(VECTOR_ELT(c.list, k)) == INTSXP)
    takePosition<int*>(c, name);
  else
    takePosition<double*>(c, name);
}

bool isTreeVector(TreeLayout layout) {
  return layout != TreeLayout::None && layout != TreeLayout::PerCase;
}

void releaseBlocks(CallState& c) {
  for (int k = 0; k < c.count; ++k)
    if (isTreeVector(c.layout[k])) {
      std::free(c.pointer[k]);
      c.pointer[k] = nullptr;
    }
}

// A tree vector's runs of cells: count runs of stride cells each, of which
// the first of a tree's m nodes fill keep(m).
struct TreeRuns {
  Index count;
  Index stride;
  Index perNode;
  Index length() const { return count * stride; }
  Index keep(int m) const { return perNode * m; }
};

TreeRuns treeRuns(TreeLayout layout, int nTrees, int maxNodes, int nSets) {
  const Index trees = nTrees > 0 ? nTrees : 0;
  const Index nodes = maxNodes > 0 ? maxNodes : 0;
  switch (layout) {
    case TreeLayout::PerSet:
      return {trees * nSets, nodes, 1};
    case TreeLayout::Interleaved:
      return {trees, nodes * nSets, nSets};
    default:
      return {trees, nodes, 1};
  }
}

// Lengths that do not hold the trees would let the grower write past its
// block.
void requireTreeLengths(const CallState& c, int nTrees, int maxNodes, int nSets,
                        int nCases) {
  for (int k = 0; k < c.count; ++k) {
    if (c.layout[k] == TreeLayout::None) continue;
    const double need =
        c.layout[k] == TreeLayout::PerCase
            ? static_cast<double>(nCases) * nSets * nTrees
            : static_cast<double>(treeRuns(c.layout[k], nTrees, maxNodes, nSets).length());
    if (static_cast<double>(c.treeLength[k]) < need)
      Rf_error("%s: argument %d ('%s') gives %.0f cells for trees that need %.0f",
               c.routine, k + 1, c.name[k], static_cast<double>(c.treeLength[k]), need);
  }
}

// The dimensions of the vector made for position k, set here: dim<- in R
// would wrap a vector that the list also holds, and copy it at its next use.
// Trees of m nodes; joint vectors name the data sets, as the forest keeps
// them: split points data sets first, node status and values after the nodes,
// predictions data sets first, in-bag counts after the cases.
void setDims(const CallState& c, int k, SEXP v, int m, int nSets, int nCases,
             int nTrees) {
  int dims[3];
  int count = 0;
  const bool perSet = c.joint;
  switch (c.layout[k]) {
    case TreeLayout::Shape:
      dims[count++] = m;
      break;
    case TreeLayout::PerSet:
      dims[count++] = m;
      if (perSet) dims[count++] = nSets;
      break;
    case TreeLayout::Interleaved:
      if (perSet) dims[count++] = nSets;
      dims[count++] = m;
      break;
    case TreeLayout::PerCase:
      if (perSet && std::strcmp(c.name[k], "prediction") == 0) dims[count++] = nSets;
      dims[count++] = nCases;
      if (perSet && std::strcmp(c.name[k], "prediction") != 0) dims[count++] = nSets;
      break;
    case TreeLayout::None:
      return;
  }
  dims[count++] = nTrees;
  SEXP d = PROTECT(Rf_allocVector(INTSXP, count));
  for (int i = 0; i < count; ++i) INTEGER(d)[i] = dims[i];
  Rf_setAttrib(v, R_DimSymbol, d);
  UNPROTECT(1);
}

// The vectors the call makes in R's heap are mostly pages the system has yet
// to hand over, which costs more than filling them: large ones are filled by
// the call's threads, in items of a few runs or a megabyte.

// The part that item i of parts of size[0], size[1], ... items falls in;
// i becomes its index within that part.
int partOf(const Index* size, Index& i) {
  int k = 0;
  while (i >= size[k]) i -= size[k++];
  return k;
}

// Fills bytes[0 .. count-1] zero bytes from at[0 .. count-1].
void clearSpread(char* const* at, const Index* bytes, int count, int threads) {
  const Index piece = Index(1) << 20;
  Index pieces[MaxPositions];
  Index total = 0;
  for (int k = 0; k < count; ++k) total += pieces[k] = (bytes[k] + piece - 1) / piece;
  talvo::spreadItems(total, threads, [&](Index r) {
    const int k = partOf(pieces, r);
    const Index from = r * piece;
    std::memset(at[k] + from, 0, std::min(piece, bytes[k] - from));
  });
}

// The cells of an integer or double vector, as bytes.
char* bytesOf(SEXP v) {
  return TYPEOF(v) == INTSXP ? reinterpret_cast<char*>(INTEGER(v))
                             : reinterpret_cast<char*>(REAL(v));
}

// The tree vectors' blocks, and the per-case vectors in the list, cleared.
// The per-case vectors take the cells the trees need, whatever longer length
// was given; sizes the grower will refuse make empty ones.
void obtainBlocks(CallState& c, int threads, int nSets, int nCases, int nTrees) {
  if (nSets < 0 || nCases < 0 || nTrees < 0) nSets = nCases = nTrees = 0;
  char* fresh[MaxPositions];
  Index freshBytes[MaxPositions];
  int count = 0;
  for (int k = 0; k < c.count; ++k) {
    if (c.layout[k] == TreeLayout::PerCase) {
      c.treeLength[k] = static_cast<R_xlen_t>(nCases) * nSets * nTrees;
      SEXP v = PROTECT(Rf_allocVector(c.treeType[k], c.treeLength[k]));
      SET_VECTOR_ELT(c.list, k, v);
      UNPROTECT(1);
      setDims(c, k, v, 0, nSets, nCases, nTrees);
      c.pointer[k] = bytesOf(v);
      fresh[count] = static_cast<char*>(c.pointer[k]);
      freshBytes[count++] = static_cast<Index>(c.treeLength[k]) *
                            static_cast<Index>(c.treeElementSize[k]);
      continue;
    }
    if (!isTreeVector(c.layout[k])) continue;
    const std::size_t n = c.treeLength[k] > 0 ? c.treeLength[k] : 1;
    c.pointer[k] = std::calloc(n, c.treeElementSize[k]);
    if (!c.pointer[k]) Rf_error("%s: out of memory for the tree vectors", c.routine);
  }
  clearSpread(fresh, freshBytes, count, talvo::usableThreads(threads));
}

// Runs of cells to be copied from one vector into another: run r takes the
// bytes at from + r * fromStride to to + r * toStride, and the toStride -
// bytes after them in the destination are cleared.
struct RunCopy {
  char* to;
  const char* from;
  Index runs;
  Index fromStride;
  Index bytes;
  Index toStride;
};

// Copies every run of copies[0 .. count-1] (at most MaxPositions), spread
// over the threads when the runs are large.
void copyRuns(const RunCopy* copies, int count, int threads) {
  const Index spreadFrom = Index(1) << 20;  // bytes
  Index runs[MaxPositions];
  Index total = 0;
  Index bytes = 0;
  for (int k = 0; k < count; ++k) {
    total += runs[k] = copies[k].runs;
    bytes += copies[k].runs * copies[k].toStride;
  }
  talvo::spreadItems(total, bytes < spreadFrom ? 1 : threads, [&](Index r) {
    const RunCopy& c = copies[partOf(runs, r)];
    char* to = c.to + r * c.toStride;
    std::memcpy(to, c.from + r * c.fromStride, c.bytes);
    if (c.toStride > c.bytes) std::memset(to + c.bytes, 0, c.toStride - c.bytes);
  });
}

// The trees as R vectors in the list, each run cut to the chunk's largest
// tree m. Every vector is obtained before any is filled, so an R error can
// only come before the threads start.
void handBackTrees(CallState& c, int nTrees, int maxNodes, int nSets, int m,
                   int threads) {
  if (m > maxNodes) m = maxNodes;
  RunCopy copies[MaxPositions];
  int count = 0;
  for (int k = 0; k < c.count; ++k) {
    if (!isTreeVector(c.layout[k])) continue;
    const TreeRuns runs = treeRuns(c.layout[k], nTrees, maxNodes, nSets);
    const Index size = static_cast<Index>(c.treeElementSize[k]);
    SEXP v = PROTECT(Rf_allocVector(c.treeType[k], runs.count * runs.keep(m)));
    SET_VECTOR_ELT(c.list, k, v);
    UNPROTECT(1);
    setDims(c, k, v, m, nSets, 0, nTrees);
    copies[count++] = RunCopy{bytesOf(v), static_cast<const char*>(c.pointer[k]),
                              runs.count, runs.stride * size, runs.keep(m) * size,
                              runs.keep(m) * size};
  }
  copyRuns(copies, count, talvo::usableThreads(threads));
}

int largestTree(const int* treeSize, int nTrees) {
  int m = 1;
  for (int t = 0; t < nTrees; ++t) m = treeSize[t] > m ? treeSize[t] : m;
  return m;
}

#define TALVO_TAKE_POSITION(type, name) takePosition<type>(state, #name);
#define TALVO_FILL_FIELD(type, name) f.name = static_cast<type>(c.pointer[k++]);
#define TALVO_FIELD_FIRST(type, name) f.name
#define TALVO_FIELD_NEXT(type, name) , f.name

// One .Call form per argument list: check the list, then, under an unwind
// guard that releases the tree blocks on any exit, obtain them, grow, and
// hand the trees back.
#define TALVO_IN_PLACE_CALL(entry, routine, list_macro, sets, threads)        \
  struct entry##Fields {                                                      \
    TALVO_ARG_FIELDS(list_macro)                                              \
  };                                                                          \
  SEXP entry##Body(void* data) {                                              \
    CallState& c = *static_cast<CallState*>(data);                            \
    entry##Fields f;                                                          \
    int k = 0;                                                                \
    list_macro(TALVO_FILL_FIELD, TALVO_FILL_FIELD)                            \
    requireTreeLengths(c, *f.nTrees, *f.maxNodes, sets, f.dims[0]);           \
    obtainBlocks(c, threads, sets, f.dims[0], *f.nTrees);                     \
    k = 0;                                                                    \
    list_macro(TALVO_FILL_FIELD, TALVO_FILL_FIELD)                            \
    routine(list_macro(TALVO_FIELD_FIRST, TALVO_FIELD_NEXT));                 \
    handBackTrees(c, *f.nTrees, *f.maxNodes, sets,                            \
                  largestTree(f.treeSize, *f.nTrees), threads);               \
    return c.list;                                                            \
  }                                                                           \
  void entry##Release(void* data, Rboolean) {                                 \
    releaseBlocks(*static_cast<CallState*>(data));                            \
  }

TALVO_IN_PLACE_CALL(JointStreams, Iface_growJointStreams, TALVO_JOINT_STREAM_ARGS,
                    *f.nSets, f.options[4])
TALVO_IN_PLACE_CALL(SingleStreams, Iface_growSingleStreams, TALVO_SINGLE_STREAM_ARGS,
                    1, f.options[1])

// Joining the tree vectors of a forest grown by several calls: arrays of
// one type whose dimensions agree except the node dimension (at most the
// joint node count of cells) and the last one, the trees. Each array, in
// order, is copied into the result with its runs of nodes padded by zeros.
struct JoinedShape {
  SEXPTYPE type;
  int rank;
  int along;        // 0-based node dimension
  const int* dims;  // the first part's
};

Index cellsBelow(const int* dims, int along) {
  Index cells = 1;
  for (int i = 0; i < along; ++i) cells *= dims[i];
  return cells;
}

Index runsOf(SEXP part, const JoinedShape& shape) {
  const int* dims = INTEGER(Rf_getAttrib(part, R_DimSymbol));
  Index runs = 1;
  for (int i = shape.along + 1; i < shape.rank; ++i) runs *= dims[i];
  return runs;
}

// Every part fits the shape of the first, with at most `nodes` nodes.
void checkJoinedParts(SEXP parts, const JoinedShape& shape, int nodes) {
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    SEXP dim = Rf_getAttrib(part, R_DimSymbol);
    bool fits = TYPEOF(part) == shape.type && TYPEOF(dim) == INTSXP &&
                Rf_xlength(dim) == shape.rank;
    for (int i = 0; fits && i < shape.rank - 1; ++i)
      fits = i == shape.along ? INTEGER(dim)[i] <= nodes
                              : INTEGER(dim)[i] == shape.dims[i];
    if (!fits)
      Rf_error("Iface_joinTreeParts: part %d does not fit the first part's "
               "shape with %d nodes", static_cast<int>(k) + 1, nodes);
  }
}

SEXP joinTreeParts(SEXP parts, int nodes, int along, int threads) {
  if (TYPEOF(parts) != VECSXP || Rf_xlength(parts) == 0)
    Rf_error("Iface_joinTreeParts: 'parts' must be a non-empty list of arrays");
  SEXP first = VECTOR_ELT(parts, 0);
  SEXP firstDim = Rf_getAttrib(first, R_DimSymbol);
  if ((TYPEOF(first) != INTSXP && TYPEOF(first) != REALSXP) ||
      TYPEOF(firstDim) != INTSXP || along < 0 || along >= Rf_xlength(firstDim) - 1)
    Rf_error("Iface_joinTreeParts: the parts must be integer or double arrays "
             "with the node dimension before the last");
  const JoinedShape shape{static_cast<SEXPTYPE>(TYPEOF(first)), static_cast<int>(Rf_xlength(firstDim)),
                          along, INTEGER(firstDim)};
  checkJoinedParts(parts, shape, nodes);
  const Index size = shape.type == INTSXP ? sizeof(int) : sizeof(double);
  const Index below = cellsBelow(shape.dims, along);
  Index runs = 0;
  int trees = 0;
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    runs += runsOf(part, shape);
    trees += INTEGER(Rf_getAttrib(part, R_DimSymbol))[shape.rank - 1];
  }
  SEXP out = PROTECT(Rf_allocVector(shape.type, below * nodes * runs));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, shape.rank));
  for (int i = 0; i < shape.rank; ++i) INTEGER(dim)[i] = shape.dims[i];
  INTEGER(dim)[along] = nodes;
  INTEGER(dim)[shape.rank - 1] = trees;
  Rf_setAttrib(out, R_DimSymbol, dim);
  char* to = bytesOf(out);
  for (R_xlen_t k = 0; k < Rf_xlength(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    const Index partNodes = INTEGER(Rf_getAttrib(part, R_DimSymbol))[along];
    const RunCopy copy{to, bytesOf(part), runsOf(part, shape),
                       below * partNodes * size, below * partNodes * size,
                       below * nodes * size};
    copyRuns(&copy, 1, threads);
    to += copy.runs * copy.toStride;
  }
  UNPROTECT(2);
  return out;
}

template <class Body, class Release>
SEXP runInPlace(CallState& state, Body body, Release release) {
  if (state.count != Rf_xlength(state.list))
    Rf_error("%s: %d arguments given, %d expected", state.routine,
             static_cast<int>(Rf_xlength(state.list)), state.count);
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP out = R_UnwindProtect(body, &state, release, &state, token);
  UNPROTECT(1);
  return out;
}

void checkList(SEXP list, const char* routine) {
  if (TYPEOF(list) != VECSXP || MAYBE_SHARED(list))
    Rf_error("%s: the arguments must come as one list made for the call", routine);
}

}  // namespace

extern "C" {

SEXP Iface_growJointStreamsInPlace(SEXP list) {
  CallState state{list, "Iface_growJointStreams", "inBagCount", true};
  checkList(list, state.routine);
  TALVO_JOINT_STREAM_ARGS(TALVO_TAKE_POSITION, TALVO_TAKE_POSITION)
  return runInPlace(state, JointStreamsBody, JointStreamsRelease);
}

SEXP Iface_joinTreeParts(SEXP parts, SEXP nodes, SEXP along, SEXP threads) {
  const int m = Rf_asInteger(nodes);
  const int at = Rf_asInteger(along);
  if (m == NA_INTEGER || m < 0 || at == NA_INTEGER)
    Rf_error("Iface_joinTreeParts: 'nodes' and 'along' must be counts");
  return joinTreeParts(parts, m, at - 1, talvo::usableThreads(Rf_asInteger(threads)));
}

SEXP Iface_growSingleStreamsInPlace(SEXP list) {
  CallState state{list, "Iface_growSingleStreams", "inBag", false};
  checkList(list, state.routine);
  TALVO_SINGLE_STREAM_ARGS(TALVO_TAKE_POSITION, TALVO_TAKE_POSITION)
  return runInPlace(state, SingleStreamsBody, SingleStreamsRelease);
}

}  // extern "C"
