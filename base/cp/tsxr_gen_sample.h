// Declarations that tsxr_gen_test runs through the dictionary generator:
// one of each shape the generator has to handle.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"

// The last value is INT32_MIN, written as a difference because 2147483648 does not fit an int and
// so cannot simply be negated as one.
enum tsxrSampleColour : int32_t { tsxrSampleRed = 1, tsxrSampleGreen = 2, tsxrSampleBig = -2147483647 - 1 };

struct tsxrSampleInner {
    int16_t A;
    uint64_t B;
};

struct tsxrSampleRecord {
    BOOLEAN Ok;
    char16_t Name[10];
    const char16_t* Text;
    const char16_t* Texts[3];
    void* Ptrs[4];
    int32_t Grid[3][4];
    tsxrSampleInner In;
    tsxrSampleInner* InnerP;
    tsxrSampleRecord* Next;
    tsxrSampleColour Colour;
    std::string Label;
    std::string* LabelP;
    // A bit field has no offsetof or sizeof, so the test expects the entry to be named "Flag:3"
    // with offset and size 0.
    uint32_t Flag : 3;
    union {
        int32_t Whole;
        uint16_t Halves[2];
    };
    struct {
        int8_t X;
        double Y;
    } Point;
    void (*Callback)(void*);
    int64_t Signed64;
};

typedef tsxrSampleRecord tsxrSampleAlias;
typedef tsxrSampleRecord* tsxrSampleHandle;
typedef uint32_t tsxrSampleWord;
