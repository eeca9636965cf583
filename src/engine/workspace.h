// Working memory is laid out by one function that names every array once and
// is run twice: first to measure, then to hand out pointers into a single
// zero-filled block. One allocation per workspace means a failed allocation
// can raise an R error while the library owns nothing that would leak.
#ifndef TALVO_WORKSPACE_H
#define TALVO_WORKSPACE_H

#include <cstddef>
#include <cstdlib>
#include <new>

#include "engine/host.h"
#include "talvo/types.h"

namespace talvo {

class Carver {
 public:
  explicit Carver(char* base = nullptr) : base_(base) {}

  template <class T>
  T* take(Index count) {
    const std::size_t align = alignof(double);
    used_ = (used_ + align - 1) / align * align;
    T* p = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
    used_ += static_cast<std::size_t>(count < 0 ? 0 : count) * sizeof(T);
    return p;
  }
  std::size_t used() const { return used_; }

 private:
  char* base_;
  std::size_t used_ = 0;
};

// Measures a workspace type W, which offers carve(Carver&).
template <class W>
std::size_t workspaceBytes(W& w) {
  Carver measure;
  w.carve(measure);
  return measure.used();
}

// A workspace in memory that R releases when the call of the entry point returns.
template <class W>
void carveTransient(W& w) {
  Carver c(host::transient<char>(workspaceBytes(w)));
  w.carve(c);
}

// The same without the zero fill, for a workspace whose every array is
// written before it is read.
template <class W>
void carveTransientUnfilled(W& w) {
  Carver c(host::transientUnfilled<char>(workspaceBytes(w)));
  w.carve(c);
}

// A workspace in explicitly released memory, for the by-value entry points
// that native code may call outside any call from R.
template <class W>
class OwnedWorkspace {
 public:
  explicit OwnedWorkspace(W& w) {
    block_ = host::obtain(workspaceBytes(w));
    Carver c(static_cast<char*>(block_));
    w.carve(c);
  }
  ~OwnedWorkspace() { host::release(block_); }
  OwnedWorkspace(const OwnedWorkspace&) = delete;
  OwnedWorkspace& operator=(const OwnedWorkspace&) = delete;

 private:
  void* block_ = nullptr;
};

// A workspace in memory owned by the C++ frame that holds the block, for what
// the worker threads of a call use: it is not R's heap, so obtaining it never
// starts R's garbage collector on the thread of the call, and the system hands
// the pages over untouched, to be zero-filled by the first worker that uses
// them. A failed allocation throws std::bad_alloc, which guardedCall turns
// into an R error once the holder has been unwound.
class HeapBlock {
 public:
  template <class W>
  explicit HeapBlock(W& w) {
    const std::size_t bytes = workspaceBytes(w);
    block_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (!block_) throw std::bad_alloc();
    Carver c(static_cast<char*>(block_));
    w.carve(c);
  }
  ~HeapBlock() { std::free(block_); }
  // Gives the memory back before the holder goes.
  void release() {
    std::free(block_);
    block_ = nullptr;
  }
  HeapBlock(HeapBlock&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  HeapBlock& operator=(HeapBlock&&) = delete;

 private:
  void* block_ = nullptr;
};

}  // namespace talvo

#endif
