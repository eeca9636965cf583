// Copies and clears of large vectors, spread over the call's threads: the
// vectors the calls make in R's heap are mostly pages the system has yet to
// hand over, which costs more than filling them, so large ones are filled by
// the threads in items of a few runs or a megabyte.
#ifndef TALVO_RUN_COPIES_H
#define TALVO_RUN_COPIES_H

#include <algorithm>
#include <cstring>

#include "engine/worker_pool.h"
#include "talvo/types.h"

namespace talvo {

// The most vectors one clearSpread or copyRuns handles.
const int MaxRuns = 16;

// The part that item i of parts of size[0], size[1], ... items falls in;
// i becomes its index within that part.
inline int partOf(const Index* size, Index& i) {
  int k = 0;
  while (i >= size[k]) i -= size[k++];
  return k;
}

// Fills bytes[0 .. count-1] zero bytes from at[0 .. count-1].
inline void clearSpread(char* const* at, const Index* bytes, int count, int threads) {
  const Index piece = Index(1) << 20;
  Index pieces[MaxRuns];
  Index total = 0;
  for (int k = 0; k < count; ++k) total += pieces[k] = (bytes[k] + piece - 1) / piece;
  spreadItems(total, threads, [&](Index r) {
    const int k = partOf(pieces, r);
    const Index from = r * piece;
    std::memset(at[k] + from, 0, std::min(piece, bytes[k] - from));
  });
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

// Copies every run of copies[0 .. count-1] (at most MaxRuns), spread
// over the threads when the runs are large.
inline void copyRuns(const RunCopy* copies, int count, int threads) {
  const Index spreadFrom = Index(1) << 20;  // bytes
  Index runs[MaxRuns];
  Index total = 0;
  Index bytes = 0;
  for (int k = 0; k < count; ++k) {
    total += runs[k] = copies[k].runs;
    bytes += copies[k].runs * copies[k].toStride;
  }
  spreadItems(total, bytes < spreadFrom ? 1 : threads, [&](Index r) {
    const RunCopy& c = copies[partOf(runs, r)];
    char* to = c.to + r * c.toStride;
    std::memcpy(to, c.from + r * c.fromStride, c.bytes);
    if (c.toStride > c.bytes) std::memset(to + c.bytes, 0, c.toStride - c.bytes);
  });
}

}  // namespace talvo

#endif
