// The one reader of stored trees, and the packed form of a fit's trees.
//
// The packed form keeps what a walk reads, no more (a list):
//   packed      1 (the form's version)
//   m           node slots per tree of the grown form
//   sets        data sets
//   size        nodes of each tree (the grown form's slots beyond are empty)
//   status      a byte per node, data set and tree (status + 8), the nodes
//               of tree t, data set s in order, s after s, tree after tree
//   var         each split node's variable, tree after tree (raw where the
//               variables number at most 255, else integer)
//   point       the split point of every (split node, data set) where the
//               data set splits, in the order of status
//   value       the value of every (leaf, data set) cell, in that order
//   classes, count_bytes, class_count (class responses): every leaf cell's
//               K counts, each in count_bytes bytes
// Doubles and counts are held in byte planes: byte b of every number before
// byte b + 1 of any, which keeps the bits and lets R's compression of a
// saved object see runs in the high bytes. A split node's children are not
// stored: the growers number nodes as they split them, so the children of
// the r-th split node of a tree are nodes 2r + 1 and 2r + 2 (0-based).
#include "stored_forest.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/host.h"
#include "engine/worker_pool.h"
#include "interface_entry_points.h"

namespace talvo {
namespace {

const int StatusBias = 8;
bool splitCode(int status) { return status == -3 || status == -4; }
bool inTree(int status) { return splitCode(status) || status == -1; }

// The element `name` of the list, or R_NilValue.
SEXP field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

[[noreturn]] void refuse(const char* routine, const char* name, const char* what) {
  Rf_error("%s: 'trees$%s' %s", routine, name, what);
}

// A vector of the type and exactly the length given.
SEXP vectorOf(SEXP trees, const char* routine, const char* name, SEXPTYPE type,
              R_xlen_t length) {
  SEXP v = field(trees, name);
  if (static_cast<SEXPTYPE>(TYPEOF(v)) != type || Rf_xlength(v) != length) {
    const char* kind = type == REALSXP ? "a double" : type == INTSXP ? "an integer" : "a raw";
    Rf_error("%s: 'trees$%s' must be %s vector of length %.0f", routine, name, kind,
             static_cast<double>(length));
  }
  return v;
}

// One whole number from lo to hi (an integer or a double).
int countOf(SEXP trees, const char* routine, const char* name, int lo, int hi) {
  SEXP v = field(trees, name);
  double d = NA_REAL;
  if (TYPEOF(v) == INTSXP && Rf_xlength(v) == 1 && INTEGER(v)[0] != NA_INTEGER)
    d = INTEGER(v)[0];
  if (TYPEOF(v) == REALSXP && Rf_xlength(v) == 1) d = REAL(v)[0];
  if (!(d >= lo && d <= hi && d == std::floor(d))) {
    char what[80];
    std::snprintf(what, sizeof what, "must be one whole number from %d to %d", lo, hi);
    refuse(routine, name, what);
  }
  return static_cast<int>(d);
}

// Byte planes: number i of n, each of `width` bytes, byte b at b * n + i.
std::uint64_t unplane(const Rbyte* planes, Index n, Index i, int width) {
  std::uint64_t bits = 0;
  for (int b = 0; b < width; ++b)
    bits |= static_cast<std::uint64_t>(planes[b * n + i]) << (8 * b);
  return bits;
}
void plane(Rbyte* planes, Index n, Index i, int width, std::uint64_t bits) {
  for (int b = 0; b < width; ++b) planes[b * n + i] = static_cast<Rbyte>(bits >> (8 * b));
}
std::uint64_t bitsOf(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The grown form, read where it lies.
StoredTrees grownTrees(SEXP trees, const char* routine, const TreeReading& how) {
  StoredTrees t{};
  t.m = countOf(trees, routine, "m", 1, INT_MAX);
  // the trees are counted by the first shape vector: m cells per tree
  SEXP left = field(trees, "left");
  if (TYPEOF(left) != INTSXP || Rf_xlength(left) % t.m != 0 ||
      Rf_xlength(left) / t.m > INT_MAX)
    refuse(routine, "left", "must be an integer vector of m cells per tree");
  t.nTrees = static_cast<int>(Rf_xlength(left) / t.m);
  const Index shape = static_cast<Index>(t.m) * t.nTrees;
  const Index cells = shape * how.nSets;
  t.left = INTEGER(left);
  t.right = INTEGER(vectorOf(trees, routine, "right", INTSXP, shape));
  t.var = INTEGER(vectorOf(trees, routine, "var", INTSXP, shape));
  t.status = INTEGER(vectorOf(trees, routine, "status", INTSXP, cells));
  t.value = REAL(vectorOf(trees, routine, "value", REALSXP, cells));
  t.point = REAL(vectorOf(trees, routine, "point", REALSXP, cells));
  if (how.countClasses)
    t.classCount = INTEGER(vectorOf(trees, routine, "class_count", INTSXP,
                                    cells * how.countClasses));
  return t;
}

// Where each tree's cells begin in the packed vectors.
struct PackedOffsets {
  Index* node;    // status bytes: nSets * size per tree
  Index* inner;   // split nodes
  Index* split;   // (split node, data set) cells that split
  Index* leaf;    // leaf cells
};

// A packed forest's vectors, checked, and where each tree begins in them.
struct PackedTrees {
  int m, nTrees, nSets, nClasses, countBytes;
  const int* size;
  const Rbyte* status;
  const Rbyte* varBytes;  // one of these two
  const int* varInts;
  const Rbyte* point;
  const Rbyte* value;
  const Rbyte* counts;
  Index inner, splits, leaves;
  PackedOffsets at;

  int variable(Index i) const { return varBytes ? varBytes[i] : varInts[i]; }
};

// The cells of one packed tree (its status bytes st: n nodes per data set)
// and the first fault of its statuses, which must be codes of the growers,
// a root in every data set, and at every split children that are later
// nodes of the tree and present in the split's data set.
struct TreeCells {
  Index inner, splits, leaves;
  int fault;  // 0, or which of the faults above
};

TreeCells cellsOfTree(const Rbyte* st, int n, int nSets) {
  TreeCells c{0, 0, 0, 0};
  if (nSets == 1) {
    // one data set: the same checks in one pass without a jump per node
    // (leaves and splits alternate at random)
    int fault = inTree(st[0] - StatusBias) ? 0 : 2;
    bool badCode = false, lateChildren = false, emptyChild = false;
    Index splitNodes = 0, leaves = 0;
    for (int k = 0; k < n; ++k) {
      const int code = st[k] - StatusBias;
      const bool isLeaf = code == -1, splits = (code == -3) | (code == -4);
      badCode |= !isLeaf & !splits & (code != 0);
      leaves += isLeaf;
      const Index left = 2 * splitNodes + 1;
      const bool inside = (left > k) & (left + 1 < n);
      lateChildren |= splits & !inside;
      const Index at = splits & inside ? left : 0;  // the root, present, elsewhere
      const int l = st[at] - StatusBias, r = st[at + (at > 0)] - StatusBias;
      emptyChild |= splits & inside & ((l == 0) | (r == 0));
      splitNodes += splits;
    }
    if (badCode) return TreeCells{0, 0, 0, 1};
    if (!fault) fault = lateChildren ? 3 : emptyChild ? 4 : 0;
    c.leaves = leaves;
    c.fault = fault;
    c.inner = c.splits = splitNodes;
    return c;
  }
  for (int s = 0; s < nSets; ++s)
    if (!inTree(st[static_cast<Index>(n) * s] - StatusBias)) c.fault = 2;
  int splitNodes = 0;
  for (int k = 0; k < n; ++k) {
    bool splits = false;
    for (int s = 0; s < nSets; ++s) {
      const int code = st[k + static_cast<Index>(n) * s] - StatusBias;
      if (!inTree(code) && code != 0) return TreeCells{0, 0, 0, 1};
      if (splitCode(code)) ++c.splits, splits = true;
      if (code == -1) ++c.leaves;
    }
    if (!splits) continue;
    const int left = 2 * splitNodes + 1;
    ++splitNodes;
    if (left <= k || left + 1 >= n) {
      if (!c.fault) c.fault = 3;
      continue;
    }
    for (int s = 0; s < nSets; ++s) {
      const Index at = static_cast<Index>(n) * s;
      if (splitCode(st[k + at] - StatusBias) &&
          (!inTree(st[left + at] - StatusBias) || !inTree(st[left + 1 + at] - StatusBias)) &&
          !c.fault)
        c.fault = 4;
    }
  }
  c.inner = splitNodes;
  return c;
}

// The checks of the packed form that need no expansion: every field's type
// and length, the status codes, every split's children within its tree and
// present where the split's data set goes, and the variables.
PackedTrees packedTrees(SEXP trees, const char* routine, const TreeReading& how) {
  PackedTrees p{};
  if (countOf(trees, routine, "packed", 1, 1) != 1) refuse(routine, "packed", "is unknown");
  p.m = countOf(trees, routine, "m", 1, INT_MAX);
  p.nSets = countOf(trees, routine, "sets", 1, INT_MAX);
  if (p.nSets != how.nSets) refuse(routine, "sets", "does not match the forest's data sets");
  SEXP size = field(trees, "size");
  if (TYPEOF(size) != INTSXP) refuse(routine, "size", "must be an integer vector");
  p.nTrees = static_cast<int>(Rf_xlength(size));
  p.size = INTEGER(size);
  Index nodes = 0;
  for (int t = 0; t < p.nTrees; ++t) {
    if (p.size[t] < 1 || p.size[t] > p.m) refuse(routine, "size", "holds a tree size outside 1 to m");
    nodes += p.size[t];
  }
  p.status = RAW(vectorOf(trees, routine, "status", RAWSXP, nodes * p.nSets));
  p.at.node = host::transientUnfilled<Index>(p.nTrees + 1);
  p.at.inner = host::transientUnfilled<Index>(p.nTrees + 1);
  p.at.split = host::transientUnfilled<Index>(p.nTrees + 1);
  p.at.leaf = host::transientUnfilled<Index>(p.nTrees + 1);
  TreeCells* cells = host::transientUnfilled<TreeCells>(p.nTrees > 0 ? p.nTrees : 1);
  Index node = 0;
  for (int t = 0; t < p.nTrees; ++t) {
    p.at.node[t] = node;
    node += static_cast<Index>(p.size[t]) * p.nSets;
  }
  p.at.node[p.nTrees] = node;
  guardedCall([&] {
    spreadItems(p.nTrees, usableThreads(how.threads), [&](Index t) {
      cells[t] = cellsOfTree(p.status + p.at.node[t], p.size[t], p.nSets);
    });
  });
  static const char* const faults[] = {
      nullptr, "holds a status other than split, leaf and empty",
      "holds a tree whose root is empty",
      "holds a split whose children are not later nodes of its tree",
      "holds a split whose child is empty in the same data set"};
  for (int t = 0; t < p.nTrees; ++t) {
    if (cells[t].fault) refuse(routine, "status", faults[cells[t].fault]);
    p.at.inner[t] = p.inner;
    p.at.split[t] = p.splits;
    p.at.leaf[t] = p.leaves;
    p.inner += cells[t].inner;
    p.splits += cells[t].splits;
    p.leaves += cells[t].leaves;
  }
  p.at.inner[p.nTrees] = p.inner;
  p.at.split[p.nTrees] = p.splits;
  p.at.leaf[p.nTrees] = p.leaves;
  SEXP var = field(trees, "var");
  if (TYPEOF(var) == RAWSXP)
    p.varBytes = RAW(vectorOf(trees, routine, "var", RAWSXP, p.inner));
  else
    p.varInts = INTEGER(vectorOf(trees, routine, "var", INTSXP, p.inner));
  bool varsInRange = true;
  if (p.varBytes)
    for (Index i = 0; i < p.inner; ++i) varsInRange &= p.varBytes[i] >= 1 && p.varBytes[i] <= how.nVars;
  else
    for (Index i = 0; i < p.inner; ++i) varsInRange &= p.varInts[i] >= 1 && p.varInts[i] <= how.nVars;
  if (!varsInRange) refuse(routine, "var", "holds a split variable outside the forest's variables");
  p.point = RAW(vectorOf(trees, routine, "point", RAWSXP, 8 * p.splits));
  p.value = RAW(vectorOf(trees, routine, "value", RAWSXP, 8 * p.leaves));
  if (how.countClasses) {
    p.nClasses = countOf(trees, routine, "classes", 2, INT_MAX);
    if (p.nClasses != how.countClasses)
      refuse(routine, "classes", "does not match the forest's classes");
    p.countBytes = countOf(trees, routine, "count_bytes", 1, 4);
    p.counts = RAW(vectorOf(trees, routine, "class_count", RAWSXP,
                            static_cast<Index>(p.countBytes) * p.nClasses * p.leaves));
  }
  return p;
}

// Tree t of a packed forest written into the grown layouts (each cell
// once); false where a categorical split holds no set of categories.
bool expandTree(const PackedTrees& p, int t, const int* catCount, const double* points,
                const double* values, int* status, double* value, double* point, int* left,
                int* right, int* var, int* counts) {
  // the packed fields in locals: the stores below could alias p's members
  const Index m = p.m, sets = p.nSets, n = p.size[t];
  const Index tm = m * t;
  const Rbyte* st = p.status + p.at.node[t];
  const Rbyte* varBytes = p.varBytes;
  const int* varInts = p.varInts;
  const Index nSplits = p.splits, nLeaves = p.leaves;
  const Index firstInner = p.at.inner[t];
  Index inner = firstInner, split = p.at.split[t], leaf = p.at.leaf[t];
  for (Index k = 0; k < m; ++k) {
    bool splits = false;
    for (Index s = 0; s < sets && k < n; ++s) splits = splits || splitCode(st[k + n * s] - StatusBias);
    const int r = static_cast<int>(inner - firstInner);
    left[tm + k] = splits ? 2 * r + 2 : 0;  // 1-based, as the growers store them
    right[tm + k] = splits ? 2 * r + 3 : 0;
    var[tm + k] = splits ? (varBytes ? varBytes[inner] : varInts[inner]) : 0;
    inner += splits;
  }
  int* tStatus = status + tm * sets;
  double* tValue = value + tm * sets;
  double* tPoint = point + tm * sets;
  int* tCounts = counts ? counts + tm * sets * p.nClasses : nullptr;
  const int K = p.nClasses;
  bool sound = true;
  // every cell read and written without a jump (leaves and splits
  // alternate at random): the next split's point and the next leaf's value
  // are read (kept within the vectors) and used where they apply
  const Index lastSplit = nSplits > 0 ? nSplits - 1 : 0, lastLeaf = nLeaves > 0 ? nLeaves - 1 : 0;
  for (Index s = 0; s < sets; ++s)
    for (Index k = 0; k < m; ++k) {
      const int code = k < n ? st[k + n * s] - StatusBias : 0;
      const Index cell = k + m * s;
      tStatus[cell] = code;
      const bool splits = (code == -3) | (code == -4), isLeaf = code == -1;
      const double q = nSplits ? points[split < lastSplit ? split : lastSplit] : 0.0;
      const double v = nLeaves ? values[leaf < lastLeaf ? leaf : lastLeaf] : 0.0;
      split += splits;
      tPoint[s + sets * k] = splits ? q : 0.0;
      tValue[cell] = isLeaf ? v : 0.0;
      if (catCount) {
        const int v1 = var[tm + k];
        const bool categorical = splits & (catCount[(v1 > 0 ? v1 : 1) - 1] >= 2);
        const bool categories = !std::isnan(q) & (q >= 0) & (q < 4294967296.0) &
                                (q == std::floor(q));
        sound &= !categorical | categories;
      }
      if (tCounts) {
        for (int c = 0; c < K; ++c)
          tCounts[c + K * cell] =
              code == -1 ? static_cast<int>(unplane(p.counts, p.leaves * K, leaf * K + c,
                                                    p.countBytes))
                         : 0;
      }
      leaf += isLeaf;
    }
  return sound;
}

// The doubles of cells from .. to - 1 of byte planes of n numbers, plane by
// plane: each pass reads one plane in order.
void unplaneDoubles(const Rbyte* planes, Index n, Index from, Index to, double* out) {
  std::uint64_t* bits = reinterpret_cast<std::uint64_t*>(out);
  for (Index i = from; i < to; ++i) bits[i] = planes[i];
  for (int b = 1; b < 8; ++b) {
    const Rbyte* plane = planes + b * n;
    for (Index i = from; i < to; ++i) bits[i] |= static_cast<std::uint64_t>(plane[i]) << (8 * b);
  }
}

// The memory of the last expansion, kept for the next call (see
// ExpansionCache below): an expansion is read only during its call, and
// entry points run on R's thread one at a time. The block is given back
// when a call needs less than a quarter of it, so it stays within the
// largest forest walked recently; unpacked trees returned to R are copied
// out of it.
void* expansionMemory(std::size_t bytes) {
  static void* block = nullptr;
  static std::size_t capacity = 0;
  if (bytes > capacity || bytes < capacity / 4) {
    std::free(block);
    capacity = 0;
    block = std::malloc(bytes > 0 ? bytes : 1);
    if (!block) Rf_error("Talvo: out of memory expanding the stored trees");
    capacity = bytes;
  }
  return block;
}

}  // namespace

namespace {

// The last expansion's packed trees and what the reader was told, so that
// the next call on the same trees (a prediction after another, a partial
// dependence's grid) takes the expansion as it is: its key is a copy of
// every byte the expansion was made from, compared in full, so an edited
// forest never meets a stale expansion.
struct ExpansionCache {
  std::vector<unsigned char> key;
  StoredTrees trees;
  bool valid = false;
};

ExpansionCache& expansionCache() {
  static ExpansionCache cache;
  return cache;
}

// The pieces of the key of packed trees: the reader's settings, then every
// packed vector's bytes; false where a field is missing or of another type
// (the full reading then reports it).
template <class Visit>
bool keyPieces(SEXP trees, const TreeReading& how, Visit visit) {
  const int header[] = {how.nSets, how.nVars, how.countClasses, how.catCount != nullptr};
  visit(header, sizeof header);
  if (how.catCount) visit(how.catCount, sizeof(int) * how.nVars);
  const char* names[] = {"packed", "m", "sets", "size", "status", "var", "point", "value",
                         "classes", "count_bytes", "class_count"};
  const int n = how.countClasses ? 11 : 8;
  for (int i = 0; i < n; ++i) {
    SEXP v = field(trees, names[i]);
    const R_xlen_t length = Rf_xlength(v);
    switch (TYPEOF(v)) {
      case RAWSXP: visit(RAW(v), length); break;
      case INTSXP: visit(INTEGER(v), sizeof(int) * length); break;
      default: return false;
    }
    const int type = TYPEOF(v);
    visit(&type, sizeof type);
  }
  return true;
}

bool cachedFor(SEXP trees, const TreeReading& how) {
  const ExpansionCache& cache = expansionCache();
  if (!cache.valid) return false;
  std::size_t at = 0;
  bool same = true;
  const bool read = keyPieces(trees, how, [&](const void* bytes, std::size_t n) {
    same = same && at + n <= cache.key.size() && std::memcmp(cache.key.data() + at, bytes, n) == 0;
    at += n;
  });
  return read && same && at == cache.key.size();
}

void remember(SEXP trees, const TreeReading& how, const StoredTrees& expanded) {
  ExpansionCache& cache = expansionCache();
  try {
    cache.key.clear();
    keyPieces(trees, how, [&](const void* bytes, std::size_t n) {
      const unsigned char* b = static_cast<const unsigned char*>(bytes);
      cache.key.insert(cache.key.end(), b, b + n);
    });
    cache.trees = expanded;
    cache.valid = true;
  } catch (...) {
    cache.key.clear();
    cache.valid = false;
  }
}

}  // namespace

StoredTrees readStoredTrees(SEXP trees, const char* routine, const TreeReading& how) {
  if (TYPEOF(trees) != VECSXP) Rf_error("%s: 'trees' must be a named list", routine);
  if (field(trees, "packed") == R_NilValue) return grownTrees(trees, routine, how);
  if (cachedFor(trees, how)) return expansionCache().trees;
  expansionCache().valid = false;  // the expansion's memory is about to change
  const PackedTrees p = packedTrees(trees, routine, how);
  const Index shape = static_cast<Index>(p.m) * p.nTrees;
  const Index cells = shape * p.nSets;
  StoredTrees t{};
  t.m = p.m;
  t.nTrees = p.nTrees;
  // doubles first, so that every array is aligned
  const Index countCells = how.countClasses ? cells * p.nClasses : 0;
  char* block = static_cast<char*>(expansionMemory(
      sizeof(double) * (2 * cells + p.splits + p.leaves) +
      sizeof(int) * (cells + 3 * shape + countCells)));
  double* value = reinterpret_cast<double*>(block);
  double* point = value + cells;
  double* points = point + cells;  // the packed doubles decoded
  double* values = points + p.splits;
  int* status = reinterpret_cast<int*>(values + p.leaves);
  int* left = status + cells;
  int* right = left + shape;
  int* var = right + shape;
  int* counts = how.countClasses ? var + shape : nullptr;
  int* sound = host::transientUnfilled<int>(p.nTrees > 0 ? p.nTrees : 1);
  guardedCall([&] {
    spreadItems(p.nTrees, usableThreads(how.threads), [&](Index i) {
      unplaneDoubles(p.point, p.splits, p.at.split[i], p.at.split[i + 1], points);
      unplaneDoubles(p.value, p.leaves, p.at.leaf[i], p.at.leaf[i + 1], values);
      sound[i] = expandTree(p, static_cast<int>(i), how.catCount, points, values, status,
                            value, point, left, right, var, counts);
    });
  });
  for (int i = 0; i < p.nTrees; ++i)
    if (!sound[i]) refuse(routine, "point", "holds a categorical split without a valid category set");
  t.status = status;
  t.value = value;
  t.point = point;
  t.left = left;
  t.right = right;
  t.var = var;
  t.classCount = counts;
  remember(trees, how, t);
  return t;
}

namespace {

// What the first pass of packTrees finds in one tree: its nodes (slots up to
// the last one in use), its split nodes, (split node, data set) cells that
// split and leaf cells, the largest variable and class count, and whether
// it is in the growers' form at all.
struct TreeCensus {
  Index size, inner, splits, leaves;
  int maxVar, maxCount;
  bool grown;
};

TreeCensus censusOf(const StoredTrees& g, Index t, Index sets, int nClasses) {
  const Index m = g.m;
  TreeCensus c{0, 0, 0, 0, 0, 0, false};
  const Index tm = m * t;
  const int* st = g.status + tm * sets;
  Index n = 0;
  for (Index k = 0; k < m; ++k)
    for (Index s = 0; s < sets; ++s)
      if (st[k + m * s] != 0) n = k + 1;
  if (n == 0) return c;
  c.size = n;
  int r = 0;
  for (Index k = 0; k < m; ++k) {
    bool splitsHere = false;
    for (Index s = 0; s < sets; ++s) {
      const int code = st[k + m * s];
      const Index cell = k + m * s;
      const double q = g.point[tm * sets + s + sets * k];
      if (code != 0 && !inTree(code)) return c;
      if (splitCode(code)) {
        splitsHere = true;
        ++c.splits;
      } else if (bitsOf(q) != 0) {
        return c;  // a point where no split is
      }
      if (code == -1) ++c.leaves;
      if (code == 0 && bitsOf(g.value[tm * sets + cell]) != 0) return c;
      if (g.classCount)
        for (int k2 = 0; k2 < nClasses; ++k2) {
          const int count = g.classCount[(tm * sets + cell) * nClasses + k2];
          if (count < 0 || (code != -1 && count != 0)) return c;
          if (count > c.maxCount) c.maxCount = count;
        }
    }
    const int l = g.left[tm + k], rt = g.right[tm + k], v = g.var[tm + k];
    if (splitsHere) {
      if (l != 2 * r + 2 || rt != 2 * r + 3 || v < 1) return c;
      if (v > c.maxVar) c.maxVar = v;
      ++r;
    } else if (l != 0 || rt != 0 || v != 0) {
      return c;
    }
  }
  c.inner = r;
  c.grown = true;
  return c;
}

// Where the packed vectors' cells of one tree begin.
struct PackedStart {
  Index node, inner, split, leaf;
};

}  // namespace

SEXP packTrees(const StoredTrees& g, int nSets, int nClasses, int threads) {
  const Index m = g.m;
  const Index sets = nSets;
  const Index T = g.nTrees;
  // first pass, tree by tree on the threads: each tree's size, and whether
  // it is in the growers' form
  TreeCensus* census = host::transientUnfilled<TreeCensus>(T > 0 ? T : 1);
  PackedStart* start = host::transientUnfilled<PackedStart>(T > 0 ? T : 1);
  const int use = static_cast<double>(m) * T * sets > 1e5 ? usableThreads(threads) : 1;
  spreadItems(T, use, [&](Index t) { census[t] = censusOf(g, t, sets, nClasses); });
  Index nodes = 0, inner = 0, splits = 0, leaves = 0;
  int maxVar = 0, maxCount = 0;
  for (Index t = 0; t < T; ++t) {
    const TreeCensus& c = census[t];
    if (!c.grown) return R_NilValue;
    start[t] = PackedStart{nodes, inner, splits, leaves};
    nodes += c.size * sets;
    inner += c.inner;
    splits += c.splits;
    leaves += c.leaves;
    if (c.maxVar > maxVar) maxVar = c.maxVar;
    if (c.maxCount > maxCount) maxCount = c.maxCount;
  }
  const int countBytes = maxCount < (1 << 8) ? 1 : maxCount < (1 << 16) ? 2 : maxCount < (1 << 24) ? 3 : 4;
  const char* names[] = {"packed", "m", "sets", "size", "status", "var", "point", "value",
                         "classes", "count_bytes", "class_count"};
  const int nFields = nClasses ? 11 : 8;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nFields));
  SEXP outNames = PROTECT(Rf_allocVector(STRSXP, nFields));
  for (int i = 0; i < nFields; ++i) SET_STRING_ELT(outNames, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, outNames);
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(1));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(m)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(nSets));
  SEXP sizes = Rf_allocVector(INTSXP, T);
  SET_VECTOR_ELT(out, 3, sizes);
  for (Index t = 0; t < T; ++t) INTEGER(sizes)[t] = static_cast<int>(census[t].size);
  SEXP status = Rf_allocVector(RAWSXP, nodes);
  SET_VECTOR_ELT(out, 4, status);
  const bool narrowVar = maxVar <= 255;
  SEXP var = Rf_allocVector(narrowVar ? RAWSXP : INTSXP, inner);
  SET_VECTOR_ELT(out, 5, var);
  SEXP point = Rf_allocVector(RAWSXP, 8 * splits);
  SET_VECTOR_ELT(out, 6, point);
  SEXP value = Rf_allocVector(RAWSXP, 8 * leaves);
  SET_VECTOR_ELT(out, 7, value);
  Rbyte* countsOut = nullptr;
  if (nClasses) {
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(nClasses));
    SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(countBytes));
    SEXP counts = Rf_allocVector(RAWSXP, static_cast<Index>(countBytes) * nClasses * leaves);
    SET_VECTOR_ELT(out, 10, counts);
    countsOut = RAW(counts);
  }
  // second pass, tree by tree on the threads: the fields, in the order the
  // reader expands them, each tree at the cells the first pass gave it
  Rbyte* stOut = RAW(status);
  Rbyte* varBytes = narrowVar ? RAW(var) : nullptr;
  int* varInts = narrowVar ? nullptr : INTEGER(var);
  Rbyte* pointOut = RAW(point);
  Rbyte* valueOut = RAW(value);
  spreadItems(T, use, [&](Index t) {
    const Index tm = m * t, n = census[t].size;
    Index atNode = start[t].node, atInner = start[t].inner, atSplit = start[t].split,
          atLeaf = start[t].leaf;
    for (Index k = 0; k < n; ++k)
      if (g.left[tm + k] != 0) {
        if (narrowVar)
          varBytes[atInner++] = static_cast<Rbyte>(g.var[tm + k]);
        else
          varInts[atInner++] = g.var[tm + k];
      }
    for (Index s = 0; s < sets; ++s)
      for (Index k = 0; k < n; ++k) {
        const Index cell = tm * sets + k + m * s;
        const int code = g.status[cell];
        stOut[atNode++] = static_cast<Rbyte>(code + StatusBias);
        if (splitCode(code)) {
          plane(pointOut, splits, atSplit++, 8, bitsOf(g.point[tm * sets + s + sets * k]));
        } else if (code == -1) {
          plane(valueOut, leaves, atLeaf, 8, bitsOf(g.value[cell]));
          for (int c = 0; c < nClasses; ++c)
            plane(countsOut, leaves * nClasses, atLeaf * nClasses + c, countBytes,
                  static_cast<std::uint64_t>(g.classCount[cell * nClasses + c]));
          ++atLeaf;
        }
      }
  });
  UNPROTECT(2);
  return out;
}

StoredForest forestOf(SEXP request, const char* routine, bool counts) {
  storedForestRoutine() = routine;
  if (TYPEOF(request) != VECSXP) Rf_error("%s: a list is expected", routine);
  const int* dims = cellsOf<int>(request, "dims", 4);
  StoredForest f{};
  f.nCases = dims[0];
  f.nVars = dims[1];
  f.nSets = dims[2];
  f.nClasses = dims[3];
  if (f.nCases < 0 || f.nVars < 1 || f.nSets < 1 || f.nClasses < 0)
    Rf_error("%s: 'dims' out of range", routine);
  SEXP cat = element(request, "catCount");
  f.catCount = Rf_isNull(cat) ? nullptr : cellsOf<int>(request, "catCount", f.nVars);
  if (f.catCount && f.nSets != 1) Rf_error("%s: single trees have one data set", routine);
  f.x = nullptr;
  f.setSize = cellsOf<int>(request, "setSize", f.nSets);
  for (int s = 0; s < f.nSets; ++s)
    if (f.setSize[s] < 0 || f.setSize[s] > f.nCases)
      Rf_error("%s: 'setSize' out of range", routine);
  f.x = cellsOf<double>(request, "x", static_cast<Index>(f.nCases) * f.nVars * f.nSets);
  const TreeReading how{f.nSets, f.nVars, f.catCount, counts ? f.nClasses : 0,
                        threadsOf(request)};
  static_cast<StoredTrees&>(f) = readStoredTrees(element(request, "trees"), routine, how);
  return f;
}

}  // namespace talvo

using namespace talvo;

extern "C" {

SEXP Iface_packTrees(SEXP trees, SEXP nSetsGiven) {
  const char* routine = "Iface_packTrees";
  if (TYPEOF(trees) != VECSXP) Rf_error("%s: 'trees' must be a named list", routine);
  if (TYPEOF(nSetsGiven) != INTSXP || Rf_xlength(nSetsGiven) != 1 || INTEGER(nSetsGiven)[0] < 1)
    Rf_error("%s: 'nSets' must be one positive integer", routine);
  const int nSets = INTEGER(nSetsGiven)[0];
  SEXP countsGiven = field(trees, "class_count");
  int nClasses = 0;
  if (countsGiven != R_NilValue) {
    SEXP left = field(trees, "left");
    const Index cells = (TYPEOF(left) == INTSXP ? Rf_xlength(left) : 0) * nSets;
    if (cells == 0 || TYPEOF(countsGiven) != INTSXP || Rf_xlength(countsGiven) % cells)
      refuse(routine, "class_count", "must hold a count per class, node, data set and tree");
    nClasses = static_cast<int>(Rf_xlength(countsGiven) / cells);
  }
  const TreeReading how{nSets, INT_MAX, nullptr, nClasses, 1};
  return packTrees(grownTrees(trees, routine, how), nSets, nClasses);
}

// The grown form of packed trees, as the growers wrote them but for the
// inner nodes' values and counts (0): list(m, status, value, point, left,
// right, var[, class_count]) with the dimensions of a fit's trees (single:
// m x trees, class_count K x m x trees; joint: status and value m x sets x
// trees, point sets x m x trees, class_count K x m x sets x trees).
SEXP Iface_unpackTrees(SEXP trees, SEXP nVars, SEXP jointTrees, SEXP threads) {
  const char* routine = "Iface_unpackTrees";
  if (TYPEOF(jointTrees) != LGLSXP || Rf_xlength(jointTrees) != 1 ||
      LOGICAL(jointTrees)[0] == NA_LOGICAL)
    Rf_error("%s: 'joint' must be TRUE or FALSE", routine);
  if (TYPEOF(nVars) != INTSXP || Rf_xlength(nVars) != 1 || INTEGER(nVars)[0] < 1)
    Rf_error("%s: 'nVars' must be one positive integer", routine);
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1)
    Rf_error("%s: 'threads' must be one integer", routine);
  if (TYPEOF(trees) != VECSXP || field(trees, "packed") == R_NilValue)
    Rf_error("%s: 'trees' must be packed trees", routine);
  const int nSets = countOf(trees, routine, "sets", 1, INT_MAX);
  SEXP classes = field(trees, "classes");
  const int nClasses = classes == R_NilValue ? 0 : countOf(trees, routine, "classes", 2, INT_MAX);
  const TreeReading how{nSets, INTEGER(nVars)[0], nullptr, nClasses, INTEGER(threads)[0]};
  const StoredTrees g = readStoredTrees(trees, routine, how);
  const Index shape = static_cast<Index>(g.m) * g.nTrees, cells = shape * nSets;
  const bool joint = LOGICAL(jointTrees)[0] != 0;
  const char* names[] = {"m", "status", "value", "point", "left", "right", "var", "class_count"};
  const int nFields = nClasses ? 8 : 7;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nFields));
  SEXP outNames = PROTECT(Rf_allocVector(STRSXP, nFields));
  for (int i = 0; i < nFields; ++i) SET_STRING_ELT(outNames, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, outNames);
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(g.m));
  auto array = [&](int at, SEXPTYPE type, Index length, const void* from, size_t bytes,
                   std::initializer_list<int> dims) {
    SEXP v = Rf_allocVector(type, length);
    SET_VECTOR_ELT(out, at, v);
    std::memcpy(type == REALSXP ? static_cast<void*>(REAL(v)) : static_cast<void*>(INTEGER(v)),
                from, bytes * length);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, dims.size()));
    int i = 0;
    for (int d : dims) INTEGER(dim)[i++] = d;
    Rf_setAttrib(v, R_DimSymbol, dim);
    UNPROTECT(1);
  };
  const int m = g.m, T = g.nTrees;
  if (joint) {
    array(1, INTSXP, cells, g.status, sizeof(int), {m, nSets, T});
    array(2, REALSXP, cells, g.value, sizeof(double), {m, nSets, T});
    array(3, REALSXP, cells, g.point, sizeof(double), {nSets, m, T});
  } else {
    array(1, INTSXP, cells, g.status, sizeof(int), {m, T});
    array(2, REALSXP, cells, g.value, sizeof(double), {m, T});
    array(3, REALSXP, cells, g.point, sizeof(double), {m, T});
  }
  array(4, INTSXP, shape, g.left, sizeof(int), {m, T});
  array(5, INTSXP, shape, g.right, sizeof(int), {m, T});
  array(6, INTSXP, shape, g.var, sizeof(int), {m, T});
  if (nClasses) {
    if (joint)
      array(7, INTSXP, cells * nClasses, g.classCount, sizeof(int), {nClasses, m, nSets, T});
    else
      array(7, INTSXP, cells * nClasses, g.classCount, sizeof(int), {nClasses, m, T});
  }
  UNPROTECT(2);
  return out;
}

}  // extern "C"
