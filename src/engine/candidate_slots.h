// The slot-indexed arrays that one candidate variable of a node is evaluated
// in, shared by both families (the single-data-set family has one data set).
#ifndef TALVO_CANDIDATE_SLOTS_H
#define TALVO_CANDIDATE_SLOTS_H

#include "engine/sorted_scan.h"
#include "engine/workspace.h"
#include "talvo/types.h"

namespace talvo {

// slotValue and slotY (and the best values beside them) hold one run of
// sampleCap cells per data set, slot l of data set s at s*sampleCap + l, so
// that the sort's copy and the gap scan of one data set read contiguous
// memory; sortedValue, sortOrder and memberDraws, like the kernel's scratch,
// hold element l. Nodes whose runs are disjoint can share one set;
// candidates of one node evaluated at the same time cannot.
struct CandidateSlots {
  double* slotValue = nullptr;
  double* slotY = nullptr;
  double* sortedValue = nullptr;
  int* sortOrder = nullptr;
  // The grouped method's drawn members of a node, by slot: where each value lies.
  const double** memberDraws = nullptr;
  SortScratch sort;

  void carve(Carver& c, Index sampleCap, int nSets) {
    slotValue = c.take<double>(sampleCap * nSets);
    slotY = c.take<double>(sampleCap * nSets);
    sortedValue = c.take<double>(sampleCap);
    sortOrder = c.take<int>(sampleCap);
    memberDraws = c.take<const double*>(sampleCap);
    sort.carve(c, sampleCap);
  }
};

}  // namespace talvo

#endif
