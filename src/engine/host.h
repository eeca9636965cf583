// The one place where the engine and the families reach R's services:
// random numbers, the index-carrying sort, console output, errors and memory.
// They call these wrappers, never R directly. The interface's entry points,
// which take and return R's objects, read and make those objects with R's
// API themselves.
#ifndef TALVO_HOST_H
#define TALVO_HOST_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <R_ext/Print.h>
#include <Rmath.h>

#include <cstddef>
#include <exception>
#include <new>

namespace talvo {
namespace host {

inline double uniform() { return unif_rand(); }

// R's random number state, fetched for the lifetime of the object: uniform()
// may be called while one exists. The state goes back to R when the object
// goes out of scope normally. A scope left by an exception hands nothing
// back, so a failed call leaves .Random.seed as the caller had it, and no R
// call (which may raise an R error) runs while C++ frames are being unwound.
// Nothing that can raise an R error may run while the object exists: it
// would jump over the destructor.
class RandomState {
 public:
  RandomState() { GetRNGstate(); }
  ~RandomState() {
    if (std::uncaught_exceptions() == exceptions_) PutRNGstate();
  }
  RandomState(const RandomState&) = delete;
  RandomState& operator=(const RandomState&) = delete;

 private:
  const int exceptions_ = std::uncaught_exceptions();
};

// Ascending sort of value[lo-1 .. hi-1] (1-based inclusive bounds), permuting
// order alongside. R's own sort is used because its handling of ties decides
// the order in which tied responses are summed later.
inline void sortWithIndex(double* value, int* order, int lo, int hi) {
  R_qsort_I(value, order, lo, hi);
}

inline int larger(int a, int b) { return Rf_imax2(a, b); }

// Console output of a fixed text.
inline void print(const char* text) { Rprintf("%s", text); }

// R's error with the given text; it jumps over every C++ frame, so it is
// raised only where no frame owns anything (see guardedCall).
[[noreturn]] inline void raiseError(const char* message) { Rf_error("%s", message); }

// Zero-filled memory released by R when the call of the entry point returns.
template <class T>
inline T* transient(std::size_t count) {
  return reinterpret_cast<T*>(S_alloc(static_cast<long>(count), sizeof(T)));
}

// The same without the zero fill: pages that are never written are never
// touched, for memory that is always written before it is read.
template <class T>
inline T* transientUnfilled(std::size_t count) {
  return reinterpret_cast<T*>(R_alloc(count, sizeof(T)));
}

// Zero-filled memory that the caller releases with release(). A failed
// allocation raises an R error, so callers obtain it before they own anything
// else that would need cleaning up.
inline void* obtain(std::size_t bytes) {
  return R_chk_calloc(bytes == 0 ? 1 : bytes, 1);
}
inline void release(void* p) {
  if (p) R_chk_free(p);
}

}  // namespace host

// Runs the body of an extern "C" entry point so that no C++ exception crosses
// into R: an exception becomes an R error raised after every C++ frame of the
// body has been unwound.
template <class Body>
inline void guardedCall(Body body) {
  const char* failure = nullptr;
  try {
    body();
  } catch (const std::bad_alloc&) {
    failure = "Talvo: out of memory";
  } catch (...) {
    failure = "Talvo: internal error";
  }
  if (failure) Rf_error("%s", failure);
}

}  // namespace talvo

#endif
