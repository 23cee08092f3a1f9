// Rule sets and qualification: which paths a policy covers.
//
// A rule is a volume-rooted store path with flags: 0x1 the whole tree
// below its folder, 0x2 exclude, 0x4 wildcard ('*' or '?' in the leaf;
// recomputed when the rule is compiled). A rule set holds an exclude array
// and include arrays. A qualification handle is a rule set compiled for
// normal or strict matching; it answers whether an object qualifies and
// what state a folder has (fully, partly or not included).
//
// Names compare exactly (Linux names are case-sensitive): rules and paths
// are never upper-cased, so 'C:\DATA\*' does not cover 'C:\data\x'.
//
// Rule sets travel flattened: one block whose 16-byte head is the rule
// set with its two pointers stored as 32-bit offsets from the block's
// start, then nBufferSize (bytes after the first 20), then the arrays and
// rules, every one on a 4-byte boundary. That block is the form stored
// with policies, carried in job records, sent between servers and handed
// to the journal writer; all its numbers are little-endian.
// oqRulesetBufferRelocate checks such a block completely before it trusts
// any offset in it, and gives a rule set with pointers in a new block of
// its own (a 64-bit pointer does not fit a 32-bit offset's place).
//
// The journal writer links this same code, so every journal set and every
// store judges a path alike.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sf/sfsp.h"

// Rule flags.
inline constexpr uint32_t oqRuleSubdirectories = 0x1;
inline constexpr uint32_t oqRuleExclude = 0x2;
inline constexpr uint32_t oqRuleWildcard = 0x4;

// Rule set flags.
inline constexpr uint32_t oqRulesetCompiled = 0x1;
inline constexpr uint32_t oqRulesetOneBuffer = 0x2;  // one block: parts are not freed one by one
inline constexpr uint32_t oqRulesetOffsets = 0x4;    // a flattened block: offsets, not pointers
inline constexpr uint32_t oqRulesetStrict = 0x8;

// Errors.
inline constexpr uint32_t oqErrorBufferSize = 0x902A1801;    // too large for the size given, or a damaged block
inline constexpr uint32_t oqErrorNotVolumeRooted = 0x902A1802;
inline constexpr uint32_t oqErrorNoVolume = 0x902A1803;      // not "X:\" first
inline constexpr uint32_t oqErrorTrailingBackslash = 0x902A1804;
inline constexpr uint32_t oqErrorNotTerminated = 0x902A1805;

struct KRoqRuleStruct {
    uint32_t Flags;
    KRsfStorePathStruct StorePath;  // NTVolumeRooted, characters inline
};
typedef KRoqRuleStruct* KRoqRule;

struct KRoqRuleArrayStruct {
    uint32_t nRules;
    KRoqRule RuleArray[1];  // nRules pointers
};
typedef KRoqRuleArrayStruct* KRoqRuleArray;

struct KRoqRulesetStruct {
    uint32_t Flags;
    uint32_t nRuleArrays;
    KRoqRuleArray pExcludes;      // or null
    KRoqRuleArray* ppRuleArrays;  // nRuleArrays include arrays
};
typedef KRoqRulesetStruct* KRoqRuleset;

// The flattened form is the management program's record
// KRoqRulesetBufferStruct (csrecords.h): Ruleset[4] (Flags, nRuleArrays,
// exclude array offset, array table offset), nBufferSize, RuleData. A
// block made here is exactly 20 + nBufferSize bytes; the RuleData field is
// as large as the wire allows.
inline constexpr uint32_t oqRulesetBufferHeadSize = 20;

enum oqMatchType : uint32_t {
    oqNoMatch = 0,
    oqFullMatch = 1,      // same folder
    oqSubsetMatch = 2,    // the path lies below the rule's folder
    oqSupersetMatch = 3,  // the path lies above the rule's folder
};

enum oqContainerState : uint32_t {
    oqStateWickedExcluded = 0,
    oqStateFullyIncluded = 1,
    oqStatePartiallyIncluded = 2,
    oqStateExcluded = 3,
    oqStateNotIncluded = 4,
};

struct __oqQualHandleStruct;
typedef __oqQualHandleStruct* oqQualHandle;

// A new rule (pimMalloc, freed with pimFree) for a volume-rooted path.
KRoqRule oqRuleCreate(const char16_t* path, uint32_t flags);
// Throws oqErrorNotVolumeRooted, oqErrorNotTerminated, oqErrorNoVolume or
// oqErrorTrailingBackslash. A bare volume root is no rule: a whole volume
// is "X:\*" with the subdirectories flag.
void oqRuleValidate(const KRoqRuleStruct* rule);

// Bytes of the flattened form of a rule set.
uint32_t oqRulesetFlatSize(const KRoqRulesetStruct* ruleset);
// Writes the flattened form into `buffer` (when given) and returns its
// size. A sizeLimit other than 0 must hold the size, else the size is
// attached as Bytes and oqErrorBufferSize thrown. Short names: Linux has
// none, so every rule keeps its long path.
uint32_t oqRulesetFlatten(const KRoqRulesetStruct* ruleset, BOOLEAN shortNames, KRoqRulesetBuffer buffer,
                          uint32_t sizeLimit);
// A new flattened block (pimMalloc, freed with pimFree or oqRulesetFree).
KRoqRulesetBuffer oqRulesetBufferCreate(const KRoqRulesetStruct* ruleset);
// Checks a flattened block of `length` bytes (from a peer, a job record, a
// stored policy or a create-set request) and returns its rule set with
// pointers, one block of its own (flag oqRulesetOneBuffer). Refused with
// oqErrorBufferSize when the length is not nBufferSize + 20, the offsets
// flag is missing, or an offset, count or rule reaches outside the block
// or is not 4-byte aligned; every rule must pass oqRuleValidate.
KRoqRuleset oqRulesetBufferRelocate(const void* buffer, uint32_t length);
// A new one-block rule set: the rule set's excludes followed by `excludes`.
KRoqRuleset oqRulesetExcludesAdd(const KRoqRulesetStruct* ruleset, const KRoqRuleArrayStruct* excludes);
// Frees a rule set: a one-block set whole, a set built of separately
// allocated rules and arrays part by part. With uncompileOnly nothing is
// freed (the rule sets here are never compiled in place).
void oqRulesetFree(KRoqRuleset ruleset, BOOLEAN uncompileOnly);

// Null for no rule set. The handle keeps a private copy of the rules; the
// rules it reports point into that copy and live as long as the handle.
oqQualHandle oqQualHandleCreate(const KRoqRulesetStruct* ruleset, BOOLEAN strict);
void oqQualHandleFree(oqQualHandle handle);

// Whether `path` (optionally behind `systemName`) qualifies. `rule`
// receives the deciding rule (or null), `partial` whether it covers the
// path only in part; both may be null. A path ending in a backslash is a
// folder.
BOOLEAN oqPathQualify(oqQualHandle handle, const char16_t* systemName, const char16_t* path,
                      const KRoqRuleStruct** rule, BOOLEAN* partial);
// The state of a folder (a trailing backslash is added when missing).
oqContainerState oqPathStateGet(oqQualHandle handle, const char16_t* systemName, const char16_t* folder,
                                const KRoqRuleStruct** rule, BOOLEAN* partial);
// The same for the volume-rooted part of a store path; a null handle
// qualifies everything (TRUE, oqStateFullyIncluded).
BOOLEAN oqStorePathQualify(oqQualHandle handle, KRsfStorePath path, const KRoqRuleStruct** rule, BOOLEAN* partial);
oqContainerState oqStorePathStateGet(oqQualHandle handle, KRsfStorePath path, const KRoqRuleStruct** rule,
                                     BOOLEAN* partial);
// Fully or partly included, or wicked-excluded; a non-recursive rule that
// names exactly this object makes it fully included.
oqContainerState oqStorePathStateGetEx(oqQualHandle handle, KRsfStorePath path, BOOLEAN* partial);

// The wildcard matcher of rule leaves: '?' one character, '*' any run
// ("*." stops at the first dot), '.' a dot or the end of the name. Its
// cost is bounded by pattern length times name length.
BOOLEAN oqWildcardMatch(const char16_t* pattern, uint32_t patternLength, const char16_t* name, uint32_t nameLength);
