// The R interface's one growth routine: a named request in (see
// forest_request.h), a named list out. The request is read and checked
// first; the growers then read the family's argument struct, the one the
// public drivers fill from their positions, filled here by name.
//
// The tree vectors, sized for the node capacity of every tree, are most of
// a call's memory: they live in memory of the call's own (not R's heap, which
// would start R's garbage collector) and come back to R cut to the largest
// tree, every vector with its dimensions. The blocks are released however
// the call ends, an R error included.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <Rinternals.h>

#include "interface_checks.h"
#include "engine/run_copies.h"
#include "forest_request.h"
#include "interface_entry_points.h"
#include "joint/joint_methods.h"
#include "joint/joint_streams.h"
#include "single/single_streams.h"
#include "engine/tree_order_sums.h"
#include "tree_store.h"

namespace talvo {
namespace {

// A tree vector's runs of cells: count runs of stride cells each, of which
// the first of a tree's m nodes fill keep(m).
struct TreeRuns {
  Index count;
  Index stride;
  Index perNode;
  Index length() const { return count * stride; }
  Index keep(int m) const { return perNode * m; }
};

TreeRuns treeRuns(Layout layout, const ForestRequest& r) {
  const Index trees = r.nTrees, nodes = r.maxNodes;
  switch (layout) {
    case Layout::PerSet:
      return {trees * r.nSets, nodes, 1};
    case Layout::Interleaved:
      return {trees, nodes * r.nSets, r.nSets};
    default:
      return {trees, nodes, 1};
  }
}

// The running out-of-bag sums and counts of a call that forms them: each
// tree is added as soon as it and every tree before it are done, by the
// thread that finished last, so the sums are formed in tree order (the
// additions of addColumnsInTreeOrder and countOutOfBagInto) while the other
// trees still grow.
class OutOfBagSums : public TreeListener {
 public:
  // sum and count hold the running sums; tree t's predictions and in-bag
  // counts are at t * per of prediction and inBag; ready: nTrees flags,
  // cleared.
  void start(const ForestRequest& r, double* sum, double* count, const double* prediction,
             const int* inBag, char* ready) {
    sum_ = sum;
    count_ = count;
    prediction_ = prediction;
    inBag_ = inBag;
    ready_ = ready;
    nTrees_ = r.nTrees;
    nCases_ = r.nCases;
    nSets_ = r.nSets;
    per_ = static_cast<Index>(r.nSets) * r.nCases;
    // a single-data-set forest counts every case
    size_ = r.family == Family::Joint ? r.setSize : &r.nCases;
  }
  void treeGrown(int t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_[t] = 1;
    for (; next_ < nTrees_ && ready_[next_]; ++next_) {
      addTreeColumn(sum_, prediction_ + next_ * per_, per_);
      countTreeOutOfBag(count_, inBag_ + next_ * per_, nCases_, nSets_, size_);
    }
  }
  bool complete() const { return next_ == nTrees_; }

 private:
  std::mutex mutex_;
  double* sum_ = nullptr;
  double* count_ = nullptr;
  const double* prediction_ = nullptr;
  const int* inBag_ = nullptr;
  char* ready_ = nullptr;
  const int* size_ = nullptr;
  int nTrees_ = 0, nCases_ = 0, nSets_ = 0;
  Index per_ = 0;
  Index next_ = 0;
};

// What one call holds: the request, the result list, the tree blocks (the
// call's own, or a chunk of the request's store) and, when the out-of-bag
// sums are formed here, the trees' out-of-bag predictions and in-bag counts
// in memory of the call's own, and the sums.
struct GrowCall {
  ForestRequest r;
  SEXP result;  // protected by the caller
  void* block[TreeVectorCount] = {};
  bool ownsBlocks = true;
  int chunk = -1;  // in the store
  double* prediction = nullptr;
  int* inBag = nullptr;
  OutOfBagSums sums;
  TreeListener* listener = nullptr;  // &sums when the sums are formed here
};

// The result's elements, in order.
enum Slot {
  TreeSize, Trees, InBag, Importance, Gain, Streams, Prediction, Perm, OobSum, OobCount,
  SlotCount
};
const char* const slotNames[] = {"tree_size", "trees", "inbag", "importance", "gain",
                                 "streams", "prediction", "perm", "oob_sum", "oob_n"};

template <class T>
T* dataOf(SEXP v) {
  return reinterpret_cast<T*>(bytesOf(v));
}

SEXP newResult(const ForestRequest& r) {
  const bool joint = r.family == Family::Joint;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, SlotCount));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, SlotCount));
  for (int i = 0; i < SlotCount; ++i) SET_STRING_ELT(names, i, Rf_mkChar(slotNames[i]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_VECTOR_ELT(out, TreeSize, Rf_allocVector(INTSXP, r.nTrees));
  const Index inBagDims[] = {r.nCases, r.nSets, r.nTrees};
  if (!r.oobSum || r.keepInBag)
    SET_VECTOR_ELT(out, InBag, arrayOf(INTSXP, inBagDims, 3, joint, 1));
  SEXP imp = Rf_allocVector(REALSXP, tableCells(r));
  SET_VECTOR_ELT(out, Importance, imp);
  for (Index i = 0; i < tableCells(r); ++i)
    REAL(imp)[i] = r.importance ? r.importance[i] : 0.0;
  if (r.streams) {
    const Index table = tableCells(r) * r.nTrees;
    SET_VECTOR_ELT(out, Gain, Rf_allocVector(REALSXP, table));
    SEXP st = Rf_allocVector(INTSXP, 7 * static_cast<Index>(r.nTrees));
    SET_VECTOR_ELT(out, Streams, st);
    for (Index i = 0; i < 7 * static_cast<Index>(r.nTrees); ++i) INTEGER(st)[i] = r.streams[i];
    // a class forest's out-of-bag figures come from its leaves' class
    // counts: no tree predicts a numeric response
    const Index predictionDims[] = {r.nSets, r.nCases, r.nTrees};
    if (!r.oobSum && !r.nClasses)
      SET_VECTOR_ELT(out, Prediction, arrayOf(REALSXP, predictionDims, 3, joint, 0));
    if (r.permutation) {
      SEXP perm = PROTECT(Rf_allocVector(VECSXP, 3));
      SEXP permNames = PROTECT(Rf_allocVector(STRSXP, 3));
      const char* const fields[] = {"inc", "used", "own"};
      for (int i = 0; i < 3; ++i) SET_STRING_ELT(permNames, i, Rf_mkChar(fields[i]));
      Rf_setAttrib(perm, R_NamesSymbol, permNames);
      SET_VECTOR_ELT(perm, 0, Rf_allocVector(REALSXP, table));
      SET_VECTOR_ELT(perm, 1, Rf_allocVector(INTSXP, static_cast<Index>(r.nSets) * r.nTrees));
      SET_VECTOR_ELT(perm, 2, Rf_allocVector(REALSXP, table));
      SET_VECTOR_ELT(out, Perm, perm);
      UNPROTECT(2);
    }
  }
  UNPROTECT(2);
  return out;
}

// The per-case vectors and the per-tree tables, cleared on the threads.
void clearOutputs(const GrowCall& c) {
  char* at[MaxRuns];
  Index bytes[MaxRuns];
  int count = 0;
  auto add = [&](SEXP v) {
    if (v == R_NilValue) return;
    at[count] = bytesOf(v);
    bytes[count++] = static_cast<Index>(Rf_xlength(v)) * cellSize(TYPEOF(v));
  };
  add(VECTOR_ELT(c.result, InBag));
  add(VECTOR_ELT(c.result, Gain));
  add(VECTOR_ELT(c.result, Prediction));
  SEXP perm = VECTOR_ELT(c.result, Perm);
  if (perm != R_NilValue)
    for (int i = 0; i < 3; ++i) add(VECTOR_ELT(perm, i));
  clearSpread(at, bytes, count, usableThreads(c.r.threads));
}

void releaseBlocks(void* data, Rboolean) {
  GrowCall& c = *static_cast<GrowCall*>(data);
  for (void*& b : c.block) {
    if (c.ownsBlocks) std::free(b);
    b = nullptr;
  }
  std::free(c.prediction);
  std::free(c.inBag);
  c.prediction = nullptr;
  c.inBag = nullptr;
}

// Where the growers write the trees' out-of-bag predictions and in-bag
// counts: the result's vectors, or the call's own memory; no predictions
// for a class forest (null).
double* predictionOut(const GrowCall& c) {
  if (c.prediction) return c.prediction;
  SEXP p = VECTOR_ELT(c.result, Prediction);
  return p == R_NilValue ? nullptr : REAL(p);
}
int* inBagOut(const GrowCall& c) {
  return c.inBag ? c.inBag : INTEGER(VECTOR_ELT(c.result, InBag));
}

// The call's tree blocks: a chunk of the store's, or the call's own.
void obtainBlocks(GrowCall& c) {
  const ForestRequest& r = c.r;
  if (r.store) {
    c.chunk = r.store->addChunk(r.nTrees, r.maxNodes);
    if (c.chunk < 0) Rf_error("%s: out of memory for the tree vectors", r.routine);
    c.ownsBlocks = false;
    for (int k = 0; k < TreeVectorCount; ++k) c.block[k] = r.store->block(c.chunk, k);
    return;
  }
  for (int k = 0; k < TreeVectorCount; ++k) {
    const Index cells = treeRuns(treeVectors[k].layout, r).length();
    c.block[k] = std::calloc(cells > 0 ? cells : 1, cellSize(treeVectors[k].type));
    if (!c.block[k]) Rf_error("%s: out of memory for the tree vectors", r.routine);
  }
}

// The out-of-bag predictions and in-bag counts in the call's own memory,
// when the sums are formed here and the counts are not handed back.
void obtainCaseBlocks(GrowCall& c) {
  const ForestRequest& r = c.r;
  if (!r.oobSum) return;
  const Index cells = caseCells(r) > 0 ? caseCells(r) : 1;
  c.prediction = static_cast<double*>(std::calloc(cells, sizeof(double)));
  if (!c.prediction) Rf_error("%s: out of memory for the out-of-bag predictions", r.routine);
  if (!r.keepInBag) {
    c.inBag = static_cast<int*>(std::calloc(cells, sizeof(int)));
    if (!c.inBag) Rf_error("%s: out of memory for the in-bag counts", r.routine);
  }
  // the running sums, from the request's
  const Index per = static_cast<Index>(r.nSets) * r.nCases;
  SEXP sum = Rf_allocVector(REALSXP, per);
  SET_VECTOR_ELT(c.result, OobSum, sum);
  SEXP count = Rf_allocVector(REALSXP, per);
  SET_VECTOR_ELT(c.result, OobCount, count);
  std::memcpy(REAL(sum), r.oobSum, per * sizeof(double));
  std::memcpy(REAL(count), r.oobCount, per * sizeof(double));
  c.sums.start(r, REAL(sum), REAL(count), c.prediction, inBagOut(c),
               host::transient<char>(r.nTrees));
  c.listener = &c.sums;
}

// The running out-of-bag sums and counts with the call's trees added, tree
// after tree, as the R layer adds each tree's predictions and out-of-bag
// flags (see add_out_of_bag()). A tree larger than the request's limit is to
// be grown again with more node slots: then the call hands back every
// tree's predictions and in-bag counts instead, and the R layer adds them.
void finishOutOfBag(GrowCall& c) {
  const ForestRequest& r = c.r;
  if (!r.oobSum) return;
  const bool joint = r.family == Family::Joint;
  const int* size = INTEGER(VECTOR_ELT(c.result, TreeSize));
  bool fits = true;
  for (int t = 0; t < r.nTrees; ++t) fits = fits && size[t] <= r.sumsUpTo;
  if (fits) {
    // every tree told the sums it was done, or the growth stopped with an error
    if (!c.sums.complete()) Rf_error("%s: a tree never reached the out-of-bag sums", r.routine);
    return;
  }
  SET_VECTOR_ELT(c.result, OobSum, R_NilValue);
  SET_VECTOR_ELT(c.result, OobCount, R_NilValue);
  const Index predictionDims[] = {r.nSets, r.nCases, r.nTrees};
  SEXP p = arrayOf(REALSXP, predictionDims, 3, joint, 0);
  SET_VECTOR_ELT(c.result, Prediction, p);
  std::memcpy(REAL(p), c.prediction, caseCells(r) * sizeof(double));
  if (VECTOR_ELT(c.result, InBag) != R_NilValue) return;
  const Index inBagDims[] = {r.nCases, r.nSets, r.nTrees};
  SEXP bag = arrayOf(INTSXP, inBagDims, 3, joint, 1);
  SET_VECTOR_ELT(c.result, InBag, bag);
  std::memcpy(INTEGER(bag), c.inBag, caseCells(r) * sizeof(int));
}

// The trees into the request's store: tree t of the call is its tree
// storeAt[t].
void placeTrees(const GrowCall& c) {
  const ForestRequest& r = c.r;
  const int* size = INTEGER(VECTOR_ELT(c.result, TreeSize));
  for (int t = 0; t < r.nTrees; ++t) r.store->place(r.storeAt[t], c.chunk, t, size[t]);
}

// The trees as R vectors in the result, each run cut to the largest tree.
// Every vector is obtained before any is filled, so an R error can only come
// before the threads start.
void handBackTrees(GrowCall& c) {
  const ForestRequest& r = c.r;
  const int* size = INTEGER(VECTOR_ELT(c.result, TreeSize));
  int m = 1;
  for (int t = 0; t < r.nTrees; ++t) m = size[t] > m ? size[t] : m;
  if (m > r.maxNodes) m = r.maxNodes;
  SEXP trees = PROTECT(Rf_allocVector(VECSXP, TreeVectorCount + 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, TreeVectorCount + 1));
  SET_STRING_ELT(names, 0, Rf_mkChar("m"));
  SET_VECTOR_ELT(trees, 0, Rf_ScalarInteger(m));
  RunCopy copies[TreeVectorCount];
  const bool joint = r.family == Family::Joint;
  for (int k = 0; k < TreeVectorCount; ++k) {
    const TreeVector& tv = treeVectors[k];
    const TreeRuns runs = treeRuns(tv.layout, r);
    const Index cell = static_cast<Index>(cellSize(tv.type));
    SEXP v = treeArray(tv, m, r.nSets, r.nTrees, joint);
    SET_VECTOR_ELT(trees, k + 1, v);
    SET_STRING_ELT(names, k + 1, Rf_mkChar(tv.name));
    copies[k] = RunCopy{bytesOf(v), static_cast<const char*>(c.block[k]), runs.count,
                        runs.stride * cell, runs.keep(m) * cell, runs.keep(m) * cell};
  }
  Rf_setAttrib(trees, R_NamesSymbol, names);
  SET_VECTOR_ELT(c.result, Trees, trees);
  UNPROTECT(2);
  copyRuns(copies, TreeVectorCount, usableThreads(r.threads));
}

// The counts and flags the family's argument struct points to.
struct Scalars {
  int dims[3];
  int sampleCap, nodeSize, maxNodes, nTrees, nTry, nSets, replace;
  int impFlags[2] = {0, 0};
  int keepFlags[2];
  int zero = 0;         // trace, proximity, test sets: never asked for
  int traceEvery = 0;
};

// The fields both families' argument structs share, pointed at the
// request and at n.
template <class Args>
void fillShared(Args& a, const ForestRequest& r, Scalars& n) {
  n.dims[0] = r.nCases;
  n.dims[1] = r.nVars;
  n.dims[2] = r.nGroupCols;
  n.nodeSize = r.nodeSize;
  n.maxNodes = r.maxNodes;
  n.nTrees = r.nTrees;
  n.nTry = r.nTry;
  n.replace = r.replace;
  n.keepFlags[0] = 1;  // every tree in its own slices
  // the growers only read the data (through pointers to const)
  a.xData = const_cast<double*>(r.x);
  a.yData = const_cast<double*>(r.y);
  a.dims = n.dims;
  a.terminalSize = &n.nodeSize;
  a.maxNodes = &n.maxNodes;
  a.nTrees = &n.nTrees;
  a.nTry = &n.nTry;
  a.impFlags = n.impFlags;
  a.traceEvery = &n.traceEvery;
  a.proximityFlag = a.oobProximityFlag = a.hasTest = a.nTest = a.hasTestLabels = &n.zero;
  a.keepFlags = n.keepFlags;
  a.withReplacement = &n.replace;
}

joint::JointForestArgs jointArgs(const ForestRequest& r, Scalars& n) {
  joint::JointForestArgs a{};
  fillShared(a, r, n);
  int cap = 1;
  for (int s = 0; s < r.nSets; ++s) cap = r.setSize[s] > cap ? r.setSize[s] : cap;
  n.sampleCap = cap;
  n.nSets = r.nSets;
  n.keepFlags[1] = 0;  // no in-bag flags: the interface keeps counts
  a.setWeight = const_cast<double*>(r.setWeight);
  a.setSize = const_cast<int*>(r.setSize);
  a.sampleCap = &n.sampleCap;
  a.nSets = &n.nSets;
  return a;
}

single::SingleForestArgs singleArgs(const ForestRequest& r, Scalars& n) {
  single::SingleForestArgs a{};
  fillShared(a, r, n);
  n.sampleCap = r.sampleSize[0];
  n.keepFlags[1] = 1;  // the in-bag counts
  a.sampleSize = &n.sampleCap;
  a.catCount = const_cast<int*>(r.catCount);
  a.varWeight = const_cast<double*>(r.varWeight);
  return a;
}

// Points the argument struct at the call's outputs: the tree blocks, the
// result's vectors and, for what the interface never reads, R's transient
// memory.
template <class Args>
void pointAtOutputs(Args& a, GrowCall& c) {
  a.treeSize = INTEGER(VECTOR_ELT(c.result, TreeSize));
  a.nodeStatus = static_cast<int*>(c.block[0]);
  a.splitPoint = static_cast<double*>(c.block[2]);
  a.leftChild = static_cast<int*>(c.block[3]);
  a.rightChild = static_cast<int*>(c.block[4]);
  a.splitVar = static_cast<int*>(c.block[5]);
  a.importance = REAL(VECTOR_ELT(c.result, Importance));
}

PermutationOut permutationOf(SEXP result) {
  SEXP perm = VECTOR_ELT(result, Perm);
  if (perm == R_NilValue) return PermutationOut{false, nullptr, nullptr, nullptr};
  return PermutationOut{true, REAL(VECTOR_ELT(perm, 0)), INTEGER(VECTOR_ELT(perm, 1)),
                        REAL(VECTOR_ELT(perm, 2))};
}

int methodCode(JointMethod m) {
  return m == JointMethod::Weighted ? 1 : m == JointMethod::Grouped ? 2 : 0;
}

void growJoint(GrowCall& c, joint::JointForestArgs& a) {
  const ForestRequest& r = c.r;
  pointAtOutputs(a, c);
  a.nodeValue = static_cast<double*>(c.block[1]);
  a.casePrediction = host::transient<double>(static_cast<Index>(r.nSets) * r.nCases);
  a.oobCount = host::transient<int>(r.nCases);
  joint::JointExtras extra;
  extra.fillNodeValue = true;
  extra.inBagCount = inBagOut(c);
  extra.rawSums = true;
  extra.threads = r.threads;
  extra.sampleSize = r.sampleSize;
  extra.shapeSlices = true;
  Strata* strata = r.strata ? host::transient<Strata>(r.nSets) : nullptr;
  for (int s = 0; strata && s < r.nSets; ++s) strata[s] = strataOf(r.strata, s);
  extra.strata = strata;
  extra.withMissing = true;  // missing predictor values are grown through
  extra.missingSide = static_cast<MissingSide>(r.missingSide);
  double* varWeight = const_cast<double*>(r.varWeight);
  int* groupSize = const_cast<int*>(r.groupSize);
  int* groupStart = const_cast<int*>(r.groupStart);
  const int method = methodCode(r.method);
  guardedCall([&] {
    if (r.streams) {
      joint::growJointStreamForest(a, extra, method, varWeight, groupSize, groupStart,
                            INTEGER(VECTOR_ELT(c.result, Streams)),
                            REAL(VECTOR_ELT(c.result, Gain)), r.xOob,
                            predictionOut(c),
                            permutationOf(c.result), r.nClasses, c.listener);
    } else {
      joint::withJointMethod(method, a.dims, r.nSets, varWeight, groupSize, groupStart,
                             [&](const auto& rows, const auto& draw) {
                               joint::runForest(a, rows, draw, extra);
                             });
    }
  });
}

void growSingle(GrowCall& c, single::SingleForestArgs& a) {
  const ForestRequest& r = c.r;
  pointAtOutputs(a, c);
  a.nodeMean = static_cast<double*>(c.block[1]);
  a.casePrediction = host::transient<double>(r.nCases);
  a.oobCount = host::transient<int>(r.nCases);
  a.inBag = inBagOut(c);
  const Strata strata = r.strata ? strataOf(r.strata, 0) : Strata();
  guardedCall([&] {
    if (r.streams)
      single::growSingleStreamForest(a, r.threads, true, INTEGER(VECTOR_ELT(c.result, Streams)),
                             REAL(VECTOR_ELT(c.result, Gain)),
                             predictionOut(c),
                             permutationOf(c.result), r.nClasses,
                             r.strata ? &strata : nullptr, c.listener,
                             static_cast<MissingSide>(r.missingSide));
    else
      single::runForest(a, true, r.threads, true, true,
                        static_cast<MissingSide>(r.missingSide));
  });
}

struct Grow {
  GrowCall* call;
  joint::JointForestArgs* joint;
  single::SingleForestArgs* single;
};

SEXP growBody(void* data) {
  Grow& g = *static_cast<Grow*>(data);
  GrowCall& c = *g.call;
  obtainBlocks(c);
  obtainCaseBlocks(c);
  if (g.joint)
    growJoint(c, *g.joint);
  else
    growSingle(c, *g.single);
  if (c.r.store)
    placeTrees(c);
  else if (c.r.handBackTrees)
    handBackTrees(c);
  finishOutOfBag(c);
  return c.result;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" SEXP Iface_growForest(SEXP request) {
  GrowCall call;
  call.r = readForestRequest(request, "Iface_growForest");
  const ForestRequest& r = call.r;
  Scalars scalars;
  joint::JointForestArgs jointForest;
  single::SingleForestArgs singleForest;
  Grow grow{&call, nullptr, nullptr};
  // the value checks the public drivers make, on the same struct
  if (r.family == Family::Joint) {
    jointForest = jointArgs(r, scalars);
    stopIfBad(checkJointForest(r.routine, jointForest, r.method, r.groupSize,
                               r.groupStart, r.sampleSize));
    grow.joint = &jointForest;
  } else {
    singleForest = singleArgs(r, scalars);
    stopIfBad(checkSingleForest(r.routine, singleForest, true));
    grow.single = &singleForest;
  }
  stopIfBad(checkClassCodes(r.routine, r.nClasses, r.y,
                            static_cast<Index>(r.nSets) * r.nCases));
  if (r.strata)
    stopIfBad(checkStrata(r.routine, r.strata, r.strataLength, r.nSets, r.setSize,
                          r.sampleSize, r.replace));
  call.result = PROTECT(newResult(r));
  clearOutputs(call);
  SEXP token = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(growBody, &grow, releaseBlocks, &call, token);
  UNPROTECT(2);
  return call.result;
}
