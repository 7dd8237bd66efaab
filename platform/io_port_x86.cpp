/*
 * Writes one byte with `outb`, the port in DX or an immediate.
 */
#include "platform/io_port.h"

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}
