// The stream growers through .Call, working in R's own vectors: .C would copy
// every argument into the call and every result out of it again.
#include <Rinternals.h>

#include "engine/driver_args.h"
#include "interface_entry_points.h"

namespace {

// Hands out the elements of a .Call argument list as the pointers of the
// routine's positions, in order. An element that something besides the list
// may hold, or a scalar (possibly a constant of R's code), is replaced in the
// list by a copy first. A wrong type or count raises R's error; nothing here
// owns memory.
class ArgumentList {
 public:
  ArgumentList(SEXP list, const char* routine) : list_(list), routine_(routine) {
    if (TYPEOF(list) != VECSXP || MAYBE_SHARED(list))
      Rf_error("%s: the arguments must come as one list made for the call", routine);
  }

  template <class T>
  T take();

  void requireEnd() const {
    if (next_ != Rf_xlength(list_))
      Rf_error("%s: %d arguments given, %d expected", routine_,
               static_cast<int>(Rf_xlength(list_)), static_cast<int>(next_));
  }

 private:
  SEXP element(SEXPTYPE type, const char* typeName) {
    if (next_ >= Rf_xlength(list_))
      Rf_error("%s: too few arguments (%d given)", routine_,
               static_cast<int>(Rf_xlength(list_)));
    SEXP v = VECTOR_ELT(list_, next_);
    if (TYPEOF(v) != type)
      Rf_error("%s: argument %d must be a %s vector", routine_,
               static_cast<int>(next_) + 1, typeName);
    if (MAYBE_SHARED(v) || Rf_xlength(v) <= 1) {
      v = Rf_duplicate(v);
      SET_VECTOR_ELT(list_, next_, v);
    }
    ++next_;
    return v;
  }

  SEXP list_;
  const char* routine_;
  R_xlen_t next_ = 0;
};

template <>
int* ArgumentList::take<int*>() {
  return INTEGER(element(INTSXP, "integer"));
}
template <>
double* ArgumentList::take<double*>() {
  return REAL(element(REALSXP, "double"));
}

// Positions that no routine reads take a vector of either kind.
template <>
void* ArgumentList::take<void*>() {
  if (next_ < Rf_xlength(list_) && TYPEOF(VECTOR_ELT(list_, next_)) == INTSXP)
    return take<int*>();
  return take<double*>();
}

#define TALVO_TAKE_ARG(type, name) type name = arguments.take<type>();

}  // namespace

extern "C" {

SEXP Iface_growJointStreamsInPlace(SEXP list) {
  ArgumentList arguments(list, "Iface_growJointStreams");
  TALVO_JOINT_STREAM_ARGS(TALVO_TAKE_ARG, TALVO_TAKE_ARG)
  arguments.requireEnd();
  Iface_growJointStreams(TALVO_ARG_NAMES(TALVO_JOINT_STREAM_ARGS));
  return list;
}

SEXP Iface_growSingleStreamsInPlace(SEXP list) {
  ArgumentList arguments(list, "Iface_growSingleStreams");
  TALVO_SINGLE_STREAM_ARGS(TALVO_TAKE_ARG, TALVO_TAKE_ARG)
  arguments.requireEnd();
  Iface_growSingleStreams(TALVO_ARG_NAMES(TALVO_SINGLE_STREAM_ARGS));
  return list;
}

}  // extern "C"
