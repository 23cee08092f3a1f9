// Wake-ups through the journal's write position: the header's
// WritePosition word lies in a page both the journal writer (kr-jnl) and
// the journal manager map shared, so it doubles as a futex. The writer
// wakes it after it moved the position on; a reader sleeps on the words
// of several journals at once and learns of new entries as they are
// written, not at its next look.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

// The word and the value its sleeper last saw. Private words (a process's
// own memory) are woken only from inside that process.
struct jmWakeWord {
    const uint32_t* Word;
    uint32_t Value;
    bool Private;
};

enum class jmWakeResult { Changed, TimedOut, Unsupported };

// Wakes every sleeper on the write position of the header mapped at
// `header`.
void jmWritePositionWake(const uint8_t* header);
// Wakes the sleepers on a private word.
void jmWakeWordWake(const uint32_t* word);
// Sleeps until one of the words (at most jmWakeWordsMost) is woken or no
// longer holds its value (Changed), or for `timeout` (TimedOut).
// Unsupported: this kernel cannot sleep on several words.
inline constexpr size_t jmWakeWordsMost = 128;
jmWakeResult jmWakeWordsWait(std::span<const jmWakeWord> words, std::chrono::nanoseconds timeout);
