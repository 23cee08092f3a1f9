// Replication job halves started by hand from the console (group
// "ectest"), until job control makes active job records itself. The
// commands fill the active job record as job control will, start the half
// through the task manager and report its task callbacks on the screen
// that started it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cp/cp.h"
#include "service/cs/csrecords.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"

inline constexpr uint32_t ectestErrorJobIdentity = 0x902421F0;  // not "%08x-%08x-%08x"
inline constexpr uint32_t ectestErrorReplicaInside = 0x902421F1;  // replica root inside the source root
inline constexpr uint32_t ectestErrorNoHalf = 0x902421F2;  // no half of that job and role

// "%08x-%08x-%08x" (server, time stamp, job number) -> identity with the
// role; false for any other text.
bool ectestIdentityParse(std::u16string_view text, uint32_t role, KRecJobDescriptorStruct* out);
// The short form "%x-Src" / "%x-Dest".
std::u16string ectestIdentityShort(const KRecJobDescriptorStruct& id);
// True when `inner` is `outer` or lies beneath it (canonical forms, whole
// components).
bool ectestPathWithin(std::u16string_view inner, std::u16string_view outer);

// A command's arguments SourceRoot and ReplicaRoot (canonical roots on
// known volumes, the replica outside the source) and its optional Exclude
// (a folder beneath the source root); throws on bad input.
void ectestRootsGet(__cpHandle shell, std::u16string* sourceRoot, std::u16string* replicaRoot, std::u16string* exclude);
// The rule set replicating `sourceRoot` and all below it but `exclude`
// ("" for none).
KRoqRuleset ectestRulesetMake(const std::u16string& sourceRoot, const std::u16string& exclude);
// "\\source\root\" -> "\\dest\replica\", as a policy's mapping table
// (freed by psPPStorepathMappingTableFree).
KRpsStorepathMappingTable ectestMappingTableMake(const std::u16string& source, const std::u16string& sourceRoot,
                                                 const std::u16string& dest, const std::u16string& replicaRoot);

// Registers the commands; the deinitialisation cancels the halves still
// running and frees their records.
void ectestCommandsRegister();
void ectestHalvesEnd();
