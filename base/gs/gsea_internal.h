// Internals of the error information shared with the error frames.
#pragma once

#include "base/gs/gsea.h"

// Sets up an empty buffer (capacity 2056, nothing attached).
void _gseaBufferInit(__gseaInfo* buffer);

// Attaches a field to the given buffer (gseaInfoAttach works on the
// calling thread's buffer).
void _gseaInfoAttachTo(__gseaInfo* buffer, KRgseaFieldID id, const void* value, gseaFlag flag);
