// Lists that the client library's notification threads tell of a change:
// a list registers for a context word to hand the library; a callback
// posts to the list by that word; a list that goes forgets its words
// first, so no post reaches a list that is gone.
#pragma once

#include <cstdint>

class CAxLvw;

// A new context word for `list`.
uintptr_t axLvwPostTarget(CAxLvw* list);
// Drops every word of `list`.
void axLvwPostForget(CAxLvw* list);
// From any thread: the list's handler gets OnNotify(0, data) on the list's
// thread; nothing for a word no list has.
void axLvwPost(uintptr_t context, void* data);
