// Each numeric variable's order of the tree's sample, sorted once at the root
// and carried down the tree: at every split, every variable's list of the
// node is divided stably between the two children, so a candidate's values
// at any node are already in ascending order and its gap scan needs no sort.
//
// A list holds, per slot of a node, a sample position and the rank of its
// value among the distinct values of the root (equal values, both zeros
// among them, share a rank). The scan compares ranks where the kernel's scan
// compares values, adds the responses in the list's order, and reads the two
// values of the winning gap for its midpoint. The list's order of equal
// values is not R's: as in the split kernel, it changes no bit unless a
// group of equal values that a later cut follows mixes responses, and such a
// node is scanned after R's sort of its values in slot order, exactly as
// without the list. Variables with many groups that mix responses at the
// root (integer-coded or rounded ones) keep no list and take the kernel's
// path at every node. A variable known to have missing values keeps a list
// of its observed cases, the missing ones after them (engine/missing_values.h).
// Otherwise a tree whose sample holds a NaN keeps no lists at all: a NaN has
// no place in an ascending order (only R's sort decides where it goes, and
// the nodes that hold one are scanned after it).
#ifndef TALVO_ENGINE_CARRIED_ORDER_H
#define TALVO_ENGINE_CARRIED_ORDER_H

#include <cstdint>
#include <cstring>

#include "engine/sorted_scan.h"
#include "engine/workspace.h"
#include "talvo/types.h"

namespace talvo {

struct OrderEntry {
  std::uint32_t rank;
  std::uint32_t id;  // 0-based sample position within the key's data set
};

// What a key's list tells about the key.
enum class KeyOrder : unsigned char {
  None,      // no list: the kernel's path
  Listed,    // a list, carried at every split
  Constant,  // one value at the root: no node offers a cut
  HasNaN,    // no list, and none for the whole tree (while it is built)
};

// The lists of a tree, key k (a variable, or a variable and data set) at
// k * sampleCap, slot l of a node at the same place as in the case index;
// per data set the partition's spare run and, per sample position, whether
// the case goes to the left child of the split being carried. 8 bytes per
// key and sample position, 9 per data set and sample position besides.
struct CarriedOrder {
  Index sampleCap = 0;
  int nKeys = 0;
  int nSets = 1;
  int listed = 0;  // keys of the present tree with a list
  OrderEntry* lists = nullptr;
  OrderEntry* spare = nullptr;
  unsigned char* goesLeft = nullptr;
  KeyOrder* keyOrder = nullptr;

  void carve(Carver& c, Index cap, int keys, int sets) {
    sampleCap = cap;
    nKeys = keys;
    nSets = sets;
    lists = c.take<OrderEntry>(cap * keys);
    spare = c.take<OrderEntry>(cap * sets);
    goesLeft = c.take<unsigned char>(cap * sets);
    keyOrder = c.take<KeyOrder>(keys);
  }
  OrderEntry* list(int key) const { return lists + key * sampleCap; }
  KeyOrder of(int key) const { return keyOrder[key]; }
  // Before its list is built, key's values in sample order may be stored
  // where the list will be: buildKeyOrder reads them before it writes the list.
  double* column(int key) const { return reinterpret_cast<double*>(list(key)); }
  // After the lists are built: how many keys have one, or none at all
  // where some key, or sawNaN, found a NaN.
  void countListed(bool sawNaN) {
    for (int k = 0; k < nKeys; ++k) sawNaN |= keyOrder[k] == KeyOrder::HasNaN;
    listed = 0;
    for (int k = 0; k < nKeys; ++k) {
      if (sawNaN) keyOrder[k] = KeyOrder::None;
      listed += keyOrder[k] == KeyOrder::Listed;
    }
  }
  // Whether trees keep lists: not when the tests or the benchmark ask for
  // the kernel alone or for R's sort.
  static bool listsWanted() {
    return sortedScanStats.mode.load(std::memory_order_relaxed) ==
           ScanMode::Carried;
  }
  // Whether the tree about to be grown keeps lists (not unless wanted); if
  // not, no key has one.
  bool start(bool wanted = true) {
    if (wanted && listsWanted()) return true;
    for (int k = 0; k < nKeys; ++k) keyOrder[k] = KeyOrder::None;
    listed = 0;
    return false;
  }
};

namespace carried_order {

// More groups of equal values with mixed responses than this at the root,
// plus one per 4096 cases, and the variable keeps no list: most of its large
// nodes would be scanned after R's sort anyway. The allowance per case keeps
// the lists of continuous variables at large n, where a few hundred pairs of
// equal draws mix responses (runif's 32-bit values at n = 10^6) and the scan
// mostly finds their order of no consequence.
const int MaxMixedGroups = 16;
const int CasesPerMixedGroup = 4096;

}  // namespace carried_order

// Whether the first values of a key of m, value(i) and y(i) for i <
// ProbeSize, already show dense ties of mixed responses, as the kernel's
// probe finds: such a key keeps no list, and its values need not be copied
// for one. No value may be NaN.
template <class ValueOf, class YOf>
inline bool probeRejects(ValueOf value, YOf y, Index m) {
  using namespace sorted_scan;
  if (m <= 2 * ProbeSize) return false;
  double probeValue[ProbeSize];
  double probeY[ProbeSize];
  for (int i = 0; i < ProbeSize; ++i) {
    probeValue[i] = value(i);
    probeY[i] = y(i);
  }
  return probeMixedTies(probeValue, probeY, 0);
}

// Sorts m values (value[i] of sample position ids[i], no NaN, least <
// greatest) into list[0 .. m-1] with their ranks, and returns what the list
// tells: none where too many groups of equal values mix responses.
template <class YOf>
inline KeyOrder sortIntoList(const double* value, const double* ids, YOf y, int m,
                             double least, double greatest, OrderEntry* list,
                             const SortScratch& scratch) {
  using namespace sorted_scan;
  ValuedResponse* pairs = scratch.pairs;
  sortSlots(value, ids, m, least, greatest, pairs, scratch.spare);
  std::uint32_t rank = 0;
  int mixedGroups = 0;
  bool groupMixed = false;
  list[0] = OrderEntry{0, static_cast<std::uint32_t>(pairs[0].y)};
  for (int i = 1; i < m; ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(pairs[i].y);
    if (pairs[i].x > pairs[i - 1].x) {
      ++rank;
      groupMixed = false;
    } else if (!groupMixed && bitsOf(y(id)) != bitsOf(y(list[i - 1].id))) {
      groupMixed = true;
      if (++mixedGroups > carried_order::MaxMixedGroups + m / carried_order::CasesPerMixedGroup)
        return KeyOrder::None;
    }
    list[i] = OrderEntry{rank, id};
  }
  return KeyOrder::Listed;
}

// Sorts the m values of one key at the root, value[i] and y(i) of sample
// position i, into list, and returns what the key's list tells. scratch is
// the kernel's (its runs are used whole) and ids a run of m doubles.
template <class YOf>
inline KeyOrder buildKeyOrder(const double* value, YOf y, int m,
                              OrderEntry* list, const SortScratch& scratch,
                              double* ids) {
  using namespace sorted_scan;
  if (m < 2) return KeyOrder::Constant;
  double least = value[0];
  double greatest = least;
  for (int i = 0; i < m; ++i) {
    const double v = value[i];
    if (v != v) return KeyOrder::HasNaN;
    least = v < least ? v : least;
    greatest = v > greatest ? v : greatest;
  }
  if (!(least < greatest)) return KeyOrder::Constant;
  if (probeRejects([value](int i) { return value[i]; }, y, m)) return KeyOrder::None;
  for (int i = 0; i < m; ++i) ids[i] = i;
  return sortIntoList(value, ids, y, m, least, greatest, list, scratch);
}

// How the scan of one key at one node went.
enum class CarriedScan { NoCut, Scanned, NeedsSort };

// The gap of a list's best cut: the sample positions of the entries on
// either side, whose values' midpoint is the cut point.
struct ListedGap {
  std::uint32_t below;
  std::uint32_t above;
};

// The responses of a data set's sample positions: position id at
// y[id * stride].
struct SampleResponses {
  const double* y;
  Index stride;
};

// The entries of key's list at the node's slots lo..hi, or null where the
// node offers no cut (a constant key, one case or one value).
inline const OrderEntry* listedNode(const CarriedOrder& order, int key, int lo,
                                    int hi) {
  const int m = hi - lo + 1;
  if (order.of(key) == KeyOrder::Constant || m < 2) return nullptr;
  const OrderEntry* e = order.list(key) + lo;
  return e[0].rank == e[m - 1].rank ? nullptr : e;
}

// A scan of the node's entries e done: at is the last entry left of the
// best cut, or -1 where no cut gains more than best did; found and gap are
// set where one did.
inline CarriedScan listedScanDone(const OrderEntry* e, int at, bool& found,
                                  ListedGap& gap) {
  sorted_scan::count(sortedScanStats.fast);
  sorted_scan::count(sortedScanStats.carried);
  if (at >= 0) {
    found = true;
    gap = ListedGap{e[at].id, e[at + 1].id};
  }
  return CarriedScan::Scanned;
}

// The best cut of the node's slots lo..hi of key from its list: best as
// sortAndScan would leave it and, where a greater gain was found, found set
// and the gap of the cut in gap; or NeedsSort where the node must be scanned
// after R's sort. (Out of line: one copy serves every method.)
CarriedScan scanKeyGap(const CarriedOrder& order, int key, int lo, int hi,
                       SampleResponses y, double nodeSum, int nodeCount,
                       double& best, bool& found, ListedGap& gap);

// The same with the cut point itself: threshold as sortAndScan would leave
// it, valueOf(id) being the key's value at sample position id.
template <class ValueOf>
inline CarriedScan scanKey(const CarriedOrder& order, int key, int lo, int hi,
                           SampleResponses y, ValueOf valueOf, double nodeSum,
                           int nodeCount, double& best, double& threshold) {
  bool found = false;
  ListedGap gap{};
  const CarriedScan scan = scanKeyGap(order, key, lo, hi, y, nodeSum, nodeCount,
                                      best, found, gap);
  if (found) threshold = midpoint(valueOf(gap.below), valueOf(gap.above));
  return scan;
}

// Carries the split of a node of data set set: its slots lo..hi now hold the
// left child's cases in lo..end and the right child's after them (slotId(l)
// the 0-based sample position at slot l). markLeft records which cases go
// left; then every listed key of the data set (keys set, set + step, ...)
// has its list of the node divided between the children, each keeping its
// order (carryKey, one key at a time, which may run on several threads).
template <class SlotId>
inline void markLeft(const CarriedOrder& order, int set, int lo, int end,
                     int hi, SlotId slotId) {
  unsigned char* left = order.goesLeft + set * order.sampleCap;
  for (int l = lo; l <= end; ++l) left[slotId(l)] = 1;
  for (int l = end + 1; l <= hi; ++l) left[slotId(l)] = 0;
}

// Divides key's list of the node's slots lo..hi of data set set between the
// children that markLeft recorded, with spare (hi - lo + 1 entries) beside.
inline void carryKey(const CarriedOrder& order, int key, int set, int lo,
                     int hi, OrderEntry* spare) {
  const unsigned char* left = order.goesLeft + set * order.sampleCap;
  OrderEntry* e = order.list(key);
  int nLeft = lo;
  int nRight = 0;
  for (int l = lo; l <= hi; ++l) {
    const OrderEntry entry = e[l];
    const int goes = left[entry.id];
    e[nLeft] = entry;
    spare[nRight] = entry;
    nLeft += goes;
    nRight += 1 - goes;
  }
  std::memcpy(e + nLeft, spare, sizeof(OrderEntry) * nRight);
}

// Records which cases of the node's slots lo..hi of data set set go left
// when key's listed values are cut at its gap below | above (sample
// positions of two neighbours in the list), with the cut point at or below
// every value above the gap, or at the value above it (aboveGoesLeft: the
// midpoint of two neighbouring doubles rounded up to the larger), which
// then also sends that value's cases left: the cases whose values are at or
// below the cut point, as a comparison of each value with it finds them.
// Returns how many go left.
inline int markLeftByList(const CarriedOrder& order, int key, int set, int lo,
                          int hi, const ListedGap& gap, bool aboveGoesLeft) {
  unsigned char* left = order.goesLeft + set * order.sampleCap;
  const OrderEntry* e = order.list(key);
  int l = lo;
  for (; l < hi && !(e[l].id == gap.below && e[l + 1].id == gap.above); ++l)
    left[e[l].id] = 1;
  left[e[l].id] = 1;
  ++l;
  if (aboveGoesLeft)
    for (const std::uint32_t rank = e[l].rank; l <= hi && e[l].rank == rank; ++l)
      left[e[l].id] = 1;
  const int nLeft = l - lo;
  for (; l <= hi; ++l) left[e[l].id] = 0;
  return nLeft;
}

// Divides every listed key's list of the node between its children, as
// carrySplit does, where the goesLeft marks are already those of the split.
inline void carryMarkedSplit(const CarriedOrder& order, int set, int step, int lo,
                             int hi) {
  if (order.listed == 0) return;
  OrderEntry* spare = order.spare + set * order.sampleCap + lo;
  for (int key = set; key < order.nKeys; key += step)
    if (order.of(key) == KeyOrder::Listed) carryKey(order, key, set, lo, hi, spare);
}

template <class SlotId>
inline void carrySplit(const CarriedOrder& order, int set, int step, int lo,
                       int end, int hi, SlotId slotId) {
  if (order.listed == 0) return;
  markLeft(order, set, lo, end, hi, slotId);
  // Nodes searched at the same time have disjoint slots: each uses the
  // spare run's slots of its own.
  OrderEntry* spare = order.spare + set * order.sampleCap + lo;
  for (int key = set; key < order.nKeys; key += step)
    if (order.of(key) == KeyOrder::Listed) carryKey(order, key, set, lo, hi, spare);
}

// Every key's order over all cases of a call's data, sorted once per call
// by buildKeyOrder (ids are cases); each tree's lists are then read off it
// through the tree's draws instead of being sorted again at its root. While
// a tree's sample is drawn, head and next chain every case's sample
// positions: head[set * caseCap + c] the last position drawn of case c (-1
// for none), next[set * sampleCap + k] the one drawn before position k. Not
// usable (and the trees sort their own roots) where the data hold a NaN.
//
// The keys are probed first (keep), and memory is obtained only for the
// keys kept (obtainLists): 8 bytes per kept key and case, 4 per data set
// and case and per data set and sample position, and the sort's scratch for
// caseCap cases. Where no key is kept, nothing is obtained and no draw is
// chained: every tree reads that no key has a list.
struct ForestOrder {
  Index caseCap;
  Index sampleCap;
  int nKeys;
  int nSets;
  bool usable = false;
  int keptKeys = 0;  // keys with memory for a list
  KeyOrder* keyOrder = nullptr;
  int* cases = nullptr;   // per data set: the cases its keys' lists hold
  int* listAt = nullptr;  // per kept key: its list's place among the kept
  OrderEntry* lists = nullptr;
  int* head = nullptr;
  int* next = nullptr;
  SortScratch sort;
  double* ids = nullptr;

  ForestOrder(Index caseCap_, Index sampleCap_, int keys, int sets)
      : caseCap(caseCap_), sampleCap(sampleCap_), nKeys(keys), nSets(sets) {}
  // What every call holds, whatever is kept.
  void carve(Carver& c) {
    keyOrder = c.take<KeyOrder>(nKeys);
    cases = c.take<int>(nSets);
    listAt = c.take<int>(nKeys);
  }
  // Marks key as kept or not by the probe, before obtainLists.
  void keep(int key, bool kept) {
    keyOrder[key] = kept ? KeyOrder::Listed : KeyOrder::None;
    if (kept) listAt[key] = keptKeys++;
  }
  // The lists of the kept keys, the chains and the sort's scratch, in memory
  // that R releases when the call returns (written before they are read, so
  // not zero-filled: the pages of keys that need no list are never touched).
  struct Lists {
    ForestOrder& f;
    void carve(Carver& c) {
      f.lists = c.take<OrderEntry>(f.caseCap * f.keptKeys);
      f.head = c.take<int>(f.caseCap * f.nSets);
      f.next = c.take<int>(f.sampleCap * f.nSets);
      f.sort.pairs = c.take<ValuedResponse>(f.caseCap);
      f.sort.spare = c.take<ValuedResponse>(f.caseCap);
      f.sort.tieHint = c.take<unsigned char>(TieHints);
      f.ids = c.take<double>(f.caseCap);
    }
  };
  void obtainLists() {
    Lists body{*this};
    carveTransientUnfilled(body);
    clearChains();
  }
  OrderEntry* list(int key) const { return lists + listAt[key] * caseCap; }
  double* column(int key) const { return reinterpret_cast<double*>(list(key)); }
  // After every kept key is built: usable unless some key, or sawNaN, found
  // a NaN.
  void finish(bool sawNaN) {
    for (int k = 0; k < nKeys; ++k) sawNaN |= keyOrder[k] == KeyOrder::HasNaN;
    usable = !sawNaN;
  }
  // Whether the trees need lists of their own: where this order is not
  // usable they sort their roots, and where it is they copy the kept keys.
  bool treesNeedLists() const { return !usable || keptKeys > 0; }
  void clearChains() {
    if (!head) return;
    for (Index i = 0; i < caseCap * nSets; ++i) head[i] = -1;
  }
  void draw(int set, Index k, Index c) {
    if (!head) return;
    int& last = head[set * caseCap + c];
    next[set * sampleCap + k] = last;
    last = static_cast<int>(k);
  }
};

// Forwards a tree's draws to the copier of its sample rows and chains them
// in the forest's order.
template <class Copier>
struct ChainedRows {
  Copier& rows;
  ForestOrder& forest;

  void row(int s, Index k, Index c) {
    forest.draw(s, k, c);
    rows.row(s, k, c);
  }
  void flush() { rows.flush(); }
};

// The tree's list of key, of data set set, read off the forest's list: each
// case's sample positions where the case stands. Copies of a case share its
// value and response, so their order is of no consequence.
inline void readKeyOrder(const ForestOrder& f, int key, int set,
                         const CarriedOrder& order) {
  const int size = f.cases[set];
  const KeyOrder kind = f.keyOrder[key];
  order.keyOrder[key] = kind;
  if (kind != KeyOrder::Listed) return;
  const OrderEntry* from = f.list(key);
  OrderEntry* out = order.list(key);
  const int* head = f.head + set * f.caseCap;
  const int* next = f.next + set * f.sampleCap;
  int at = 0;
  for (int i = 0; i < size; ++i) {
    const OrderEntry e = from[i];
    for (int k = head[e.id]; k >= 0; k = next[k])
      out[at++] = OrderEntry{e.rank, static_cast<std::uint32_t>(k)};
  }
}

}  // namespace talvo

#endif
