// Where the bootstrap, the draw policies and the grouped member draws take
// their uniforms from. The sequential engine reads R's stream directly; the
// threaded search hands each node a block that the thread of the call drew
// from the same stream, in the same order, before the node was searched; a
// tree grown on a worker thread draws from a stream of its own. All are plain
// types chosen at compile time, so the sequential path pays nothing for the
// choice.
#ifndef TALVO_UNIFORM_SOURCE_H
#define TALVO_UNIFORM_SOURCE_H

#include <cstdint>

#include "engine/host.h"
#include "talvo/types.h"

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

// Fills blocks of uniforms from a source whose type the filler need not
// know: one indirect call per block. The threaded search draws a whole batch's
// uniforms at once through it, from R's stream or from the tree's own.
class BlockFiller {
 public:
  // R's stream.
  BlockFiller() : source_(nullptr), fill_(&fromStream) {}
  template <class Uniforms>
  static BlockFiller of(Uniforms& uniforms) {
    return BlockFiller(&uniforms, &fromSource<Uniforms>);
  }
  void operator()(double* out, Index count) const { fill_(source_, out, count); }

 private:
  using Fill = void (*)(void*, double*, Index);
  BlockFiller(void* source, Fill fill) : source_(source), fill_(fill) {}
  static void fromStream(void*, double* out, Index count) {
    for (Index i = 0; i < count; ++i) out[i] = host::uniform();
  }
  template <class Uniforms>
  static void fromSource(void* source, double* out, Index count) {
    Uniforms& uniforms = *static_cast<Uniforms*>(source);
    for (Index i = 0; i < count; ++i) out[i] = uniforms();
  }
  void* source_;
  Fill fill_;
};

// R's L'Ecuyer-CMRG generator (L'Ecuyer's MRG32k3a), step for step: the same
// six state words give the same uniforms as R's unif_rand with that kind, in
// the same double arithmetic. It touches nothing of R's, so any thread may
// own one. The state is read from and written back to the six words that
// follow the kind code in R's .Random.seed (signed ints standing for
// unsigned words).
struct LecuyerUniforms {
  std::int64_t s[6];

  explicit LecuyerUniforms(const int* words) {
    for (int i = 0; i < 6; ++i)
      s[i] = static_cast<std::int64_t>(static_cast<std::uint32_t>(words[i]));
  }
  void store(int* words) const {
    for (int i = 0; i < 6; ++i)
      words[i] = static_cast<int>(static_cast<std::uint32_t>(s[i]));
  }
  double operator()() {
    const std::int64_t m1 = 4294967087LL, m2 = 4294944443LL;
    std::int64_t p1 = 1403580LL * s[1] - 810728LL * s[0];
    p1 %= m1;
    if (p1 < 0) p1 += m1;
    s[0] = s[1];
    s[1] = s[2];
    s[2] = p1;
    std::int64_t p2 = 527612LL * s[5] - 1370589LL * s[3];
    p2 %= m2;
    if (p2 < 0) p2 += m2;
    s[3] = s[4];
    s[4] = s[5];
    s[5] = p2;
    return static_cast<double>(p1 > p2 ? p1 - p2 : p1 - p2 + m1) *
           2.328306549295727688e-10;
  }
};

}  // namespace talvo

#endif
