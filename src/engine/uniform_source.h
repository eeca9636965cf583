// Where the draw policies and the grouped member draws take their uniforms
// from. The sequential engine reads R's stream directly; the threaded engine
// hands each node a block that the thread of the call drew from the same
// stream, in the same order, before the node was searched. Both are plain
// types chosen at compile time, so the sequential path pays nothing for the
// choice.
#ifndef TALVO_UNIFORM_SOURCE_H
#define TALVO_UNIFORM_SOURCE_H

#include "engine/host.h"

namespace talvo {

// R's stream: only ever used on the thread of the call.
struct StreamUniforms {
  double operator()() { return host::uniform(); }
};

// Uniforms drawn ahead of time, consumed in order.
struct BlockUniforms {
  const double* next;
  double operator()() { return *next++; }
};

}  // namespace talvo

#endif
