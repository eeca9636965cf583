// Copies the predictor rows of a tree's bootstrap sample into the working
// matrix. The drivers draw the cases in stream order on the thread of the
// call; the copies draw nothing, so the threaded engine may defer them and
// spread them over its workers once the whole sample is drawn.
//
// Layout: Index rowWidth(), Index setOffset(int s), Index setWidth(int s):
// data set s occupies setWidth(s) values from setOffset(s) of every row.
#ifndef TALVO_SAMPLE_ROWS_H
#define TALVO_SAMPLE_ROWS_H

#include "talvo/types.h"
#include "engine/worker_pool.h"

namespace talvo {

template <class Layout>
inline void copySampleRow(const Layout& layout, const double* from, double* to,
                          int s, Index k, Index c) {
  const Index width = layout.rowWidth();
  const Index offset = layout.setOffset(s);
  const Index span = layout.setWidth(s);
  const double* src = from + c * width + offset;
  double* dst = to + k * width + offset;
  for (Index v = 0; v < span; ++v) dst[v] = src[v];
}

// Copies each row as soon as its case is drawn.
template <class Layout>
struct DirectRows {
  const Layout& layout;
  const double* from;
  double* to;

  void row(int s, Index k, Index c) { copySampleRow(layout, from, to, s, k, c); }
  void flush() {}
};

// Records the case of each sample position instead of copying its row, for
// a grower that reads the rows where they lie: the case of position k of data
// set s at rowCase[s + k * nSets].
struct CaseRows {
  int* rowCase;
  int nSets = 1;

  void row(int s, Index k, Index c) {
    rowCase[s + k * nSets] = static_cast<int>(c);
  }
  void flush() {}
};

// Remembers the drawn cases and copies all rows of the sample at flush(),
// in parallel. drawn: nSets * sampleCap ints; size[s]: sample positions of
// data set s in every tree.
template <class Layout>
struct DeferredRows {
  const Layout& layout;
  const double* from;
  double* to;
  int nSets;
  Index sampleCap;
  const int* size;
  int* drawn;
  WorkerPool& pool;

  void row(int s, Index k, Index c) {
    drawn[s + k * nSets] = static_cast<int>(c);
  }
  void flush() {
    const Index chunk = 2048;
    const int tasks = static_cast<int>((sampleCap + chunk - 1) / chunk);
    auto copy = [&](int task, int /*worker*/) {
      const Index end = (task + 1) * chunk < sampleCap ? (task + 1) * chunk : sampleCap;
      for (Index k = task * chunk; k < end; ++k)
        for (int s = 0; s < nSets; ++s)
          if (k < size[s])
            copySampleRow(layout, from, to, s, k, drawn[s + k * nSets]);
    };
    pool.run(tasks, copy);
  }
};

}  // namespace talvo

#endif
