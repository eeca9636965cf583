// The engine's view of the argument lists of the public header: a struct
// with one field per position, filled by name, so that every list is
// written once, in the header.
#ifndef TALVO_DRIVER_ARGS_H
#define TALVO_DRIVER_ARGS_H

#include "talvo/entry_points.h"

#define TALVO_ARG_FIELD(type, name) type name;
#define TALVO_ARG_NAME_FIRST(type, name) name
#define TALVO_ARG_NAME_NEXT(type, name) , name

// The fields of a struct holding every position of list.
#define TALVO_ARG_FIELDS(list) list(TALVO_ARG_FIELD, TALVO_ARG_FIELD)
// The names of list's positions in order, e.g. to fill that struct inside
// a routine that takes the list: Args{TALVO_ARG_NAMES(list)}.
#define TALVO_ARG_NAMES(list) list(TALVO_ARG_NAME_FIRST, TALVO_ARG_NAME_NEXT)

#endif
