// The small exported routines: clearing arrays and packing bit sets.
#include "talvo/entry_points.h"

extern "C" {

void zeroInt(int* x, int count) {
  for (int i = 0; i < count; ++i) x[i] = 0;
}

void zeroDouble(double* x, int count) {
  for (int i = 0; i < count; ++i) x[i] = 0.0;
}

unsigned int pack(int nBits, int* bits) {
  unsigned int packed = 0u;
  // Each element is shifted with its whole value, not masked to one bit.
  for (int i = 0; i < nBits; ++i) packed += static_cast<unsigned int>(bits[i]) << i;
  return packed;
}

void unpack(int nBits, unsigned int packed, int* bits) {
  for (int i = 0; i < nBits; ++i) {
    bits[i] = static_cast<int>(packed & 1u);
    packed >>= 1;
  }
}

void unpack_(int* nBits, int* packed, int* bits) {
  unpack(*nBits, static_cast<unsigned int>(*packed), bits);
}

}  // extern "C"
