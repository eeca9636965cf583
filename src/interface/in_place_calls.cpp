// The stream growers through .Call. .C would copy every argument into the
// call and every result out of it again, and a chunk's tree vectors, sized
// for the guessed capacity of every tree, are most of that: here the growers
// work in R's own vectors, and the tree vectors are memory of the call's own
// (not R's heap, which would start R's garbage collector), handed back to R
// at the length the trees fill.
#include <cstdlib>
#include <cstring>

#include <Rinternals.h>

#include "engine/driver_args.h"
#include "interface_entry_points.h"
#include "tree_rounds.h"

namespace {

// The positions whose list element gives the length of a tree vector to be
// made here rather than a vector. The growers leave their trees packed at
// the front of each, at the stride of the largest tree.
bool isTreeVector(const char* name) {
  static const char* const names[] = {"nodeStatus", "leftChild", "rightChild",
                                      "nodeValue",  "nodeMean",  "splitVar",
                                      "splitPoint"};
  for (const char* n : names)
    if (std::strcmp(n, name) == 0) return true;
  return false;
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
// vectors their length, type and block. The blocks are released by
// releaseBlocks whether the call ends normally or by an R error.
struct CallState {
  SEXP list;
  const char* routine;
  int count = 0;
  const char* name[MaxPositions] = {};
  void* pointer[MaxPositions] = {};
  R_xlen_t treeLength[MaxPositions] = {};
  SEXPTYPE treeType[MaxPositions] = {};
  std::size_t treeElementSize[MaxPositions] = {};
};

// Checks list element k against its position's type; an element that
// something besides the list may hold, or a scalar (possibly a constant of
// R's code), is replaced in the list by a copy first, so the grower writes
// only into vectors made for the call. Nothing here owns memory.
template <class T>
void takePosition(CallState& c, const char* name) {
  const int k = c.count++;
  if (k >= MaxPositions || k >= Rf_xlength(c.list))
    Rf_error("%s: too few arguments (%d given)", c.routine,
             static_cast<int>(Rf_xlength(c.list)));
  SEXP v = VECTOR_ELT(c.list, k);
  c.name[k] = name;
  if (isTreeVector(name)) {
    if (!Rf_isNumeric(v) || Rf_xlength(v) != 1 || !(Rf_asReal(v) >= 0))
      Rf_error("%s: argument %d ('%s') must be the length of the tree vector",
               c.routine, k + 1, name);
    c.treeLength[k] = static_cast<R_xlen_t>(Rf_asReal(v));
    c.treeType[k] = Element<T>::type;
    c.treeElementSize[k] = sizeof(*static_cast<T>(nullptr));
    return;
  }
  if (TYPEOF(v) != Element<T>::type || Rf_xlength(v) == 0)
    Rf_error("%s: argument %d ('%s') must be a non-empty %s vector", c.routine,
             k + 1, name, Element<T>::typeName);
  if (MAYBE_SHARED(v) || Rf_xlength(v) <= 1) {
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

void releaseBlocks(CallState& c) {
  for (int k = 0; k < c.count; ++k)
    if (c.treeType[k] != 0) {
      std::free(c.pointer[k]);
      c.pointer[k] = nullptr;
    }
}

// The tree vectors hold nodes x trees cells, times the data sets for those
// laid out per data set (the shape has one cell per node and tree); a
// shorter length would let the grower write past its block.
void requireTreeLengths(const CallState& c, int nTrees, int maxNodes, int nSets) {
  for (int k = 0; k < c.count; ++k) {
    if (c.treeType[k] == 0) continue;
    const bool perSet = std::strcmp(c.name[k], "nodeStatus") == 0 ||
                        std::strcmp(c.name[k], "nodeValue") == 0 ||
                        std::strcmp(c.name[k], "nodeMean") == 0 ||
                        std::strcmp(c.name[k], "splitPoint") == 0;
    const double need = static_cast<double>(nTrees > 0 ? nTrees : 0) *
                        (maxNodes > 0 ? maxNodes : 0) * (perSet ? nSets : 1);
    if (static_cast<double>(c.treeLength[k]) < need)
      Rf_error("%s: argument %d ('%s') gives %.0f cells for trees that need %.0f",
               c.routine, k + 1, c.name[k], static_cast<double>(c.treeLength[k]), need);
  }
}

void obtainBlocks(CallState& c) {
  for (int k = 0; k < c.count; ++k) {
    if (c.treeType[k] == 0) continue;
    const std::size_t n = c.treeLength[k] > 0 ? c.treeLength[k] : 1;
    c.pointer[k] = std::calloc(n, c.treeElementSize[k]);
    if (!c.pointer[k]) Rf_error("%s: out of memory for the tree vectors", c.routine);
  }
}

// The tree vectors' packed fronts as R vectors in the list: each holds
// runs of maxNodes cells, of which the grower has kept the first m of each.
void handBackTrees(CallState& c, int maxNodes, int m) {
  if (m > maxNodes) m = maxNodes;
  for (int k = 0; k < c.count; ++k) {
    if (c.treeType[k] == 0) continue;
    const R_xlen_t runs = maxNodes > 0 ? c.treeLength[k] / maxNodes : 0;
    SEXP v = PROTECT(Rf_allocVector(c.treeType[k], runs * m));
    void* to = c.treeType[k] == INTSXP ? static_cast<void*>(INTEGER(v))
                                       : static_cast<void*>(REAL(v));
    std::memcpy(to, c.pointer[k], static_cast<std::size_t>(runs) * m * c.treeElementSize[k]);
    SET_VECTOR_ELT(c.list, k, v);
    UNPROTECT(1);
  }
}

#define TALVO_TAKE_POSITION(type, name) takePosition<type>(state, #name);
#define TALVO_FILL_FIELD(type, name) f.name = static_cast<type>(c.pointer[k++]);
#define TALVO_FIELD_FIRST(type, name) f.name
#define TALVO_FIELD_NEXT(type, name) , f.name

// One .Call form per argument list: check the list, then, under an unwind
// guard that releases the tree blocks on any exit, obtain them, grow, and
// hand the trees back.
#define TALVO_IN_PLACE_CALL(entry, routine, list_macro, sets)                 \
  struct entry##Fields {                                                      \
    TALVO_ARG_FIELDS(list_macro)                                              \
  };                                                                          \
  SEXP entry##Body(void* data) {                                              \
    CallState& c = *static_cast<CallState*>(data);                            \
    entry##Fields f;                                                          \
    int k = 0;                                                                \
    list_macro(TALVO_FILL_FIELD, TALVO_FILL_FIELD)                            \
    requireTreeLengths(c, *f.nTrees, *f.maxNodes, sets);                      \
    obtainBlocks(c);                                                          \
    k = 0;                                                                    \
    list_macro(TALVO_FILL_FIELD, TALVO_FILL_FIELD)                            \
    routine(list_macro(TALVO_FIELD_FIRST, TALVO_FIELD_NEXT));                 \
    handBackTrees(c, *f.maxNodes, talvo::largestTree(f.treeSize, *f.nTrees));        \
    return c.list;                                                            \
  }                                                                           \
  void entry##Release(void* data, Rboolean) {                                 \
    releaseBlocks(*static_cast<CallState*>(data));                            \
  }

TALVO_IN_PLACE_CALL(JointStreams, Iface_growJointStreams, TALVO_JOINT_STREAM_ARGS,
                    *f.nSets)
TALVO_IN_PLACE_CALL(SingleStreams, Iface_growSingleStreams, TALVO_SINGLE_STREAM_ARGS,
                    1)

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
  CallState state{list, "Iface_growJointStreams"};
  checkList(list, state.routine);
  TALVO_JOINT_STREAM_ARGS(TALVO_TAKE_POSITION, TALVO_TAKE_POSITION)
  return runInPlace(state, JointStreamsBody, JointStreamsRelease);
}

SEXP Iface_growSingleStreamsInPlace(SEXP list) {
  CallState state{list, "Iface_growSingleStreams"};
  checkList(list, state.routine);
  TALVO_SINGLE_STREAM_ARGS(TALVO_TAKE_POSITION, TALVO_TAKE_POSITION)
  return runInPlace(state, SingleStreamsBody, SingleStreamsRelease);
}

}  // extern "C"
