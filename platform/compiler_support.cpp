// The compiler emits calls to memset and memcpy for zeroed or copied
// aggregates even when freestanding; the image has no C library to supply them.
// String instructions keep the compiler from turning these back into calls.
#include "uefi/base_types.h"

extern "C" {

void *memset(void *Destination, int Value, size_t Count) {
  void *Cursor = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(Cursor), "+c"(Count) : "a"(Value) : "memory");
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Count) {
  void *Cursor = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Cursor), "+S"(Source), "+c"(Count) : : "memory");
  return Destination;
}
}

// Some PE loaders refuse an image without a .reloc section, and lld-link
// emits one only when there is something to relocate: this address is that.
extern "C" __attribute__((used)) const void *const OfflineDumpRelocationAnchor =
    &OfflineDumpRelocationAnchor;
