// The roots that jobtest\RepJobStart takes from its console line, and the
// rule set and mapping table of a job over them, as a policy of the pair
// would give job control.
#pragma once

#include <string>

#include "base/cp/cp.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"

namespace jobstart {

// The arguments SourceRoot and ReplicaRoot (canonical roots on known
// volumes, the replica outside the source) and the optional Exclude (a
// folder beneath the source root); throws ecjcErrorStartRefused, with the
// path refused attached, on bad input.
void rootsGet(__cpHandle shell, std::u16string* sourceRoot, std::u16string* replicaRoot, std::u16string* exclude);
// The rule set replicating `sourceRoot` and all below it but `exclude`
// ("" for none).
KRoqRuleset rulesetMake(const std::u16string& sourceRoot, const std::u16string& exclude);
// "\\source\root\" -> "\\dest\replica\", as a policy's mapping table
// (freed by psPPStorepathMappingTableFree).
KRpsStorepathMappingTable mappingTableMake(const std::u16string& source, const std::u16string& sourceRoot,
                                           const std::u16string& dest, const std::u16string& replicaRoot);

}  // namespace jobstart
