// Loads, stores and conversions shared by the operand stack and the
// operator routine.
#pragma once

#include "base/cp/cpcore.h"

// Reads or writes a value of the given type code, declarator and size at
// `address` (unaligned access is fine). FALSE with a reported error for
// types that cannot be loaded or stored.
BOOLEAN _cpxsLoadByType(__cpHandle shell, const void* address, uint32_t type, uint32_t deref, uint32_t size,
                        const char16_t* name, uintptr_t* value);
BOOLEAN _cpxsStoreByType(__cpHandle shell, void* address, uint32_t type, uint32_t deref, uint32_t size,
                         const char16_t* name, uintptr_t value);
// The operand's value as a value of the type `to`: integral values are cut
// to the type's width (sign-extended when signed), pointer types take the
// pointer-wide value.
uintptr_t _cpxsConvert(const __cpOperand& operand, const __cpValueDetail& to);
