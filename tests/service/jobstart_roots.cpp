/*
 * Turns the folder arguments of a job-starting console command into what job control needs:
 * checked roots, a rule set and a store path mapping table. rootsGet() comes first, since the two
 * builders put its results into patterns and paths without checking them again. Unusable arguments
 * end in a thrown ecjcErrorStartRefused, with the offending path attached where there is one. The
 * builders return allocated structures that the caller has to free or hand on.
 */
#include "tests/service/jobstart_roots.h"

#include <algorithm>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc.h"
#include "service/store/sf/sfsp.h"

namespace jobstart {

namespace {

constexpr uint32_t kPathChars = 260;

// The path is attached before the throw so that the error can name it.
[[noreturn]] void refuse(const std::u16string& path) {
    gseaAttachText(KRgseaPathName, path);
    THROW(ecjcErrorStartRefused);
}

// An argument that cannot be fetched and an empty one both come back as empty text, so callers
// cannot tell them apart.
std::u16string textArg(__cpHandle shell, const char16_t* name) {
    std::vector<char16_t> text(kPathChars);
    if (!cpArgGetCHARPZ(shell, name, text.data(), kPathChars)) return u"";
    return text.data();
}

// A canonical root on a known volume, or refused.
std::u16string rootArg(__cpHandle shell, const char16_t* name) {
    const std::u16string text = textArg(shell, name);
    if (text.empty()) THROW(ecjcErrorStartRefused);
    std::u16string root = kr::fs::canonical(text);
    if (!kr::fs::hasVolume(root)) refuse(root);
    while (root.size() > 3 && root.back() == u'\\') root.pop_back();
    // Trailing backslashes are gone, except in a volume root: the limit of 3 characters keeps
    // "D:\" whole.
    return root;
}

// True when `inner` is `outer` or lies beneath it (canonical forms, whole
// components).
bool within(std::u16string_view inner, std::u16string_view outer) {
    while (!outer.empty() && outer.back() == u'\\') outer.remove_suffix(1);
    // Only the volume part, the first two characters, is compared without regard to case; the rest
    // must match exactly.
    if (inner.size() < outer.size() || !kr::u16iequal(inner.substr(0, 2), outer.substr(0, 2))) return false;
    if (inner.substr(2, outer.size() - 2) != outer.substr(2)) return false;
    // The character after the match must end a component. For outer "D:\data" (7 characters),
    // "D:\data\r" has a backslash at index 7 and lies beneath it, while "D:\data2" has a 2 there
    // and does not.
    return inner.size() == outer.size() || inner[outer.size()] == u'\\';
}

// "\\server\X:\folder\": the system-rooted form of the mapping table.
KRsfStorePath systemRooted(const std::u16string& server, const std::u16string& root) {
    std::u16string path = root;
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return sfspStorePathCreate(NTSystemRooted, path.c_str(), server.c_str(), nullptr);
}

}  // namespace

void rootsGet(__cpHandle shell, std::u16string* sourceRoot, std::u16string* replicaRoot, std::u16string* exclude) {
    *sourceRoot = rootArg(shell, u"SourceRoot");
    *replicaRoot = rootArg(shell, u"ReplicaRoot");
    exclude->clear();
    // Exclude is optional, so its presence is checked before it is read. What is given must be
    // relative to the source root; ".." is refused anywhere in it, even inside a name such as
    // "a..b".
    if (__cpasArgLastIndex(shell, u"Exclude", u"" __FILE__, __LINE__) >= 0) *exclude = textArg(shell, u"Exclude");
    if (!exclude->empty() && (exclude->find(u"..") != std::u16string::npos || (*exclude)[0] == u'/' ||
                              (*exclude)[0] == u'\\' || exclude->find(u':') != std::u16string::npos))
        refuse(*exclude);
    // Replica writes beneath the protected folder would be captured and
    // sent back to the replica without end.
    if (within(*replicaRoot, *sourceRoot)) refuse(*replicaRoot);
}

// For "D:\data" and the exclusion "tmp/old" the rules are "D:\data\*" and, as an exclusion,
// "D:\data\tmp\old\*", both with subfolders. The caller releases the set with oqRulesetFree().
KRoqRuleset rulesetMake(const std::u16string& sourceRoot, const std::u16string& exclude) {
    auto* array = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
    array->nRules = 1;
    array->RuleArray[0] = oqRuleCreate((sourceRoot + u"\\*").c_str(), oqRuleSubdirectories);
    auto* rules = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    rules->nRuleArrays = 1;
    rules->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
    rules->ppRuleArrays[0] = array;
    if (!exclude.empty()) {
        std::u16string folder = exclude;
        std::replace(folder.begin(), folder.end(), u'/', u'\\');
        auto* excludes = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
        excludes->nRules = 1;
        excludes->RuleArray[0] =
            oqRuleCreate((sourceRoot + u"\\" + folder + u"\\*").c_str(), oqRuleSubdirectories | oqRuleExclude);
        rules->pExcludes = excludes;
    }
    return rules;
}

// Source and destination form a pair by position, 0 and 1, and NumStorePaths counts the single
// paths, hence 2. The caller frees the table unless a started job's record has taken it over.
KRpsStorepathMappingTable mappingTableMake(const std::u16string& source, const std::u16string& sourceRoot,
                                           const std::u16string& dest, const std::u16string& replicaRoot) {
    auto* table = static_cast<KRpsStorepathMappingTable>(pimCalloc(1, sizeof(KRpsStorepathMappingTableStruct)));
    table->StorePaths[0] = systemRooted(source, sourceRoot);
    table->StorePaths[1] = systemRooted(dest, replicaRoot);
    table->NumStorePaths = 2;
    return table;
}

}  // namespace jobstart
