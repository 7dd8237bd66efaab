// Binds a member function of the one active fake to a firmware table slot.
// Table calls carry no `this`, so each slot is a static ms_abi function that
// forwards to the active instance.
#pragma once

#include "uefi/base_types.h"

template <typename Owner, auto Method>
struct Thunk;

template <typename Owner, typename R, typename... Args, R (Owner::*Method)(Args...)>
struct Thunk<Owner, Method> {
  static R EFIAPI Call(Args... args) {
    Owner &Self = Owner::Active();
    return Self.Conclude((Self.*Method)(args...));
  }
};

// The slots the fake does not model: a call fails cleanly instead of jumping
// through a null pointer.
inline EFI_STATUS EFIAPI UnsupportedService() { return EFI_UNSUPPORTED; }
