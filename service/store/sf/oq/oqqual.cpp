// Qualification: compiled rule sets, path matching and container states.
//
// A compiled rule or path is its folder part (everything up to and
// including the last backslash, so each folder component is followed by
// its backslash), the number of folder components and the leaf. Two
// folder parts share their first k components exactly when their first
// characters up to the shorter part's end are equal, so the common
// components compare as one run of characters; the folder part's length
// is the designed PathLength (the sum of component lengths plus one each).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"

namespace {

struct Compiled {
    std::u16string_view folder;  // "X:\...\" (PathLength characters)
    uint32_t components = 0;     // backslashes in `folder`
    std::u16string_view leaf;
};

Compiled split(std::u16string_view path) {
    Compiled c;
    std::size_t last = path.rfind(u'\\');
    std::size_t cut = last == std::u16string_view::npos ? 0 : last + 1;
    c.folder = path.substr(0, cut);
    c.leaf = path.substr(cut);
    c.components = static_cast<uint32_t>(std::count(c.folder.begin(), c.folder.end(), u'\\'));
    return c;
}

// A compiled rule (the designed __oqCRule).
struct CRule {
    const KRoqRuleStruct* Rule;  // the uncompiled rule, in the handle's copy
    uint32_t Flags;              // with the wildcard flag recomputed and the exclude flag as compiled
    Compiled Path;
    bool StarLeaf;               // a wildcard rule whose leaf is "*" (or "*.*")
    bool PatternHasStar;
};

// A path being qualified; a copy of its text is made only when it needs a
// system name in front or a trailing backslash.
struct CPath {
    std::u16string text;
    Compiled c;
    bool containerMark = false;
};

void pathCompile(CPath& p, const char16_t* systemName, std::u16string_view path, bool folder) {
    const bool addBackslash = folder && (path.empty() || path.back() != u'\\');
    if (!systemName && !addBackslash) {
        p.c = split(path);
        return;
    }
    if (systemName) p.text = systemName;
    p.text += path;
    if (addBackslash) p.text += u'\\';
    p.c = split(p.text);
}

CRule ruleCompile(const KRoqRuleStruct* rule, uint32_t flags) {
    const KRsfStorePathStruct& sp = rule->StorePath;
    std::u16string_view name(sp.Name, sp.NameLength ? sp.NameLength - 1u : 0);
    if (name.size() < 2 || name[1] != u':' || name.back() == u'\\')
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    CRule c{rule, flags & ~oqRuleWildcard, split(name), false, false};
    if (name.find_first_of(u"*?") != std::u16string_view::npos) c.Flags |= oqRuleWildcard;
    if (c.Path.leaf == u"*.*") c.Path.leaf = c.Path.leaf.substr(0, 1);
    c.StarLeaf = (c.Flags & oqRuleWildcard) && c.Path.leaf == u"*";
    c.PatternHasStar = c.Path.leaf.find(u'*') != std::u16string_view::npos;
    return c;
}

bool leafMatch(const CRule& r, std::u16string_view leaf) {
    if (r.StarLeaf) return true;
    if (!(r.Flags & oqRuleWildcard)) return leaf == r.Path.leaf;
    return oqWildcardMatch(r.Path.leaf.data(), static_cast<uint32_t>(r.Path.leaf.size()), leaf.data(),
                           static_cast<uint32_t>(leaf.size())) == TRUE;
}

struct Match {
    bool matched = false;
    oqMatchType type = oqNoMatch;
    bool partial = false;
};

Match match(const CRule& r, CPath& p) {
    Match m;
    const Compiled& rc = r.Path;
    const Compiled& pc = p.c;
    std::size_t common;
    if (pc.components == rc.components && pc.folder.size() == rc.folder.size()) {
        m.type = oqFullMatch;
        common = pc.folder.size();
    } else if (pc.components < rc.components && pc.folder.size() < rc.folder.size()) {
        m.type = oqSupersetMatch;
        common = pc.folder.size();
    } else if (pc.components > rc.components && pc.folder.size() > rc.folder.size()) {
        m.type = oqSubsetMatch;
        common = rc.folder.size();
    } else {
        return m;
    }
    if (pc.folder.substr(0, common) != rc.folder.substr(0, common)) {
        m.type = oqNoMatch;
        return m;
    }
    const bool exclude = r.Flags & oqRuleExclude;
    const bool hasLeaf = !pc.leaf.empty();
    switch (m.type) {
    case oqFullMatch:
        if (hasLeaf) {
            m.matched = leafMatch(r, pc.leaf);
        } else if (exclude) {
            p.containerMark = true;
            m.matched = r.StarLeaf;
        } else {
            m.matched = true;
            m.partial = !r.StarLeaf;
        }
        break;
    case oqSubsetMatch:
        if (!(r.Flags & oqRuleSubdirectories)) break;
        m.matched = hasLeaf ? leafMatch(r, pc.leaf) : (!exclude || r.StarLeaf);
        break;
    case oqSupersetMatch: {
        // The path is a folder on the way to the rule's folder; with a leaf
        // it must name the rule's component at that depth.
        if (hasLeaf) {
            std::u16string_view rest = rc.folder.substr(common);
            if (rest.substr(0, rest.find(u'\\')) != pc.leaf) break;
        }
        const bool namesRuleFolder = hasLeaf && pc.components + 1 == rc.components;
        if (exclude) {
            p.containerMark = true;
            m.matched = namesRuleFolder && r.StarLeaf;
        } else {
            m.matched = true;
            m.partial = namesRuleFolder ? !r.StarLeaf : true;
        }
        break;
    }
    default: break;
    }
    return m;
}

}  // namespace

struct __oqQualHandleStruct {
    KRoqRuleset Copy = nullptr;  // the handle's own relocated rules
    bool Strict = false;
    bool HasIncludes = false;
    std::vector<CRule> Excludes;
    std::vector<std::vector<CRule>> Includes;
    ~__oqQualHandleStruct() { oqRulesetFree(Copy, FALSE); }
};

namespace {

// The first matching rule of an array.
const CRule* firstMatch(const std::vector<CRule>& rules, CPath& p, Match& m) {
    for (const CRule& r : rules) {
        m = match(r, p);
        if (m.matched) return &r;
    }
    return nullptr;
}

struct Verdict {
    bool qualifies = false;
    const CRule* rule = nullptr;
    Match match;
};

Verdict qualify(const __oqQualHandleStruct& h, CPath& p) {
    Verdict v;
    p.containerMark = false;
    Match m;
    if (const CRule* r = firstMatch(h.Excludes, p, m); r && (r->Flags & oqRuleExclude)) {
        v.rule = r;
        v.match = m;
        return v;
    }
    if (!h.HasIncludes) {
        v.qualifies = true;
        return v;
    }
    v.rule = firstMatch(h.Includes[0], p, v.match);
    if (!v.rule || (v.rule->Flags & oqRuleExclude)) return v;
    const bool mark = p.containerMark;
    for (std::size_t i = 1; i < h.Includes.size(); ++i) {
        const CRule* r = firstMatch(h.Includes[i], p, m);
        if (!r) continue;
        const bool excluding = r->Flags & oqRuleExclude;
        if (excluding != h.Strict) {
            v.rule = r;
            v.match = m;
            return v;
        }
    }
    p.containerMark = mark;
    v.qualifies = true;
    return v;
}

void report(const Verdict& v, const KRoqRuleStruct** rule, BOOLEAN* partial) {
    if (rule) *rule = v.rule ? v.rule->Rule : nullptr;
    if (partial) *partial = v.match.partial ? TRUE : FALSE;
}

oqContainerState state(const __oqQualHandleStruct& h, CPath& p, const KRoqRuleStruct** rule, BOOLEAN* partial) {
    Verdict v = qualify(h, p);
    report(v, rule, partial);
    if (!v.qualifies) return oqStateExcluded;
    if (!v.rule) return oqStateFullyIncluded;
    const bool atOrBelow = v.match.type == oqFullMatch || v.match.type == oqSubsetMatch;
    return atOrBelow && v.rule->StarLeaf && !p.containerMark ? oqStateFullyIncluded : oqStatePartiallyIncluded;
}

std::u16string_view volumePart(KRsfStorePath path) {
    const char16_t* v = sfspVolumePathGet(path);
    return v ? std::u16string_view(v) : std::u16string_view();
}

}  // namespace

oqQualHandle oqQualHandleCreate(const KRoqRulesetStruct* ruleset, BOOLEAN strict) {
    if (!ruleset) return nullptr;
    if (ruleset->Flags & (oqRulesetCompiled | oqRulesetOffsets)) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return nullptr;
    }
    auto* h = new __oqQualHandleStruct;
    try {
        std::vector<uint8_t> flat(oqRulesetFlatSize(ruleset));
        oqRulesetFlatten(ruleset, FALSE, reinterpret_cast<KRoqRulesetBuffer>(flat.data()), 0);
        h->Copy = oqRulesetBufferRelocate(flat.data(), static_cast<uint32_t>(flat.size()));
        h->Strict = strict;
        h->Copy->Flags |= oqRulesetCompiled;
        if (strict) h->Copy->Flags |= oqRulesetStrict;
        if (const KRoqRuleArrayStruct* e = h->Copy->pExcludes)
            for (uint32_t i = 0; i < e->nRules; ++i)
                h->Excludes.push_back(ruleCompile(e->RuleArray[i], e->RuleArray[i]->Flags | oqRuleExclude));
        h->HasIncludes = h->Copy->nRuleArrays > 0;
        for (uint32_t a = 0; a < h->Copy->nRuleArrays; ++a) {
            std::vector<CRule>& out = h->Includes.emplace_back();
            const KRoqRuleArrayStruct* arr = h->Copy->ppRuleArrays[a];
            for (uint32_t i = 0; i < arr->nRules; ++i) {
                uint32_t flags = arr->RuleArray[i]->Flags;
                if (a > 0 && !strict) flags ^= oqRuleExclude;
                out.push_back(ruleCompile(arr->RuleArray[i], flags));
            }
        }
    } catch (...) {
        delete h;
        throw;
    }
    return h;
}

void oqQualHandleFree(oqQualHandle handle) { delete handle; }

BOOLEAN oqPathQualify(oqQualHandle handle, const char16_t* systemName, const char16_t* path,
                      const KRoqRuleStruct** rule, BOOLEAN* partial) {
    CPath p;
    pathCompile(p, systemName, path ? path : u"", false);
    Verdict v = qualify(*handle, p);
    report(v, rule, partial);
    return v.qualifies ? TRUE : FALSE;
}

oqContainerState oqPathStateGet(oqQualHandle handle, const char16_t* systemName, const char16_t* folder,
                                const KRoqRuleStruct** rule, BOOLEAN* partial) {
    CPath p;
    pathCompile(p, systemName, folder ? folder : u"", true);
    return state(*handle, p, rule, partial);
}

BOOLEAN oqStorePathQualify(oqQualHandle handle, KRsfStorePath path, const KRoqRuleStruct** rule, BOOLEAN* partial) {
    if (!handle) {
        report({}, rule, partial);
        return TRUE;
    }
    CPath p;
    pathCompile(p, nullptr, volumePart(path), false);
    Verdict v = qualify(*handle, p);
    report(v, rule, partial);
    return v.qualifies ? TRUE : FALSE;
}

oqContainerState oqStorePathStateGet(oqQualHandle handle, KRsfStorePath path, const KRoqRuleStruct** rule,
                                     BOOLEAN* partial) {
    if (!handle) {
        report({}, rule, partial);
        return oqStateFullyIncluded;
    }
    CPath p;
    pathCompile(p, nullptr, volumePart(path), true);
    return state(*handle, p, rule, partial);
}

oqContainerState oqStorePathStateGetEx(oqQualHandle handle, KRsfStorePath path, BOOLEAN* partial) {
    oqContainerState s = oqStorePathStateGet(handle, path, nullptr, partial);
    if (s == oqStateFullyIncluded || s == oqStatePartiallyIncluded) return s;
    CPath p;
    pathCompile(p, nullptr, volumePart(path), false);
    Verdict v = qualify(*handle, p);
    if (v.qualifies && v.rule && !(v.rule->Flags & oqRuleSubdirectories) && v.match.type == oqFullMatch)
        return oqStateFullyIncluded;
    return oqStateWickedExcluded;
}

BOOLEAN oqWildcardMatch(const char16_t* pattern, uint32_t patternLength, const char16_t* name, uint32_t nameLength) {
    std::u16string_view pat(pattern, patternLength), nm(name, nameLength);
    const std::size_t n = nm.size();
    if (pat.find(u'*') == std::u16string_view::npos) {
        // Without a star every step is forced.
        std::size_t at = 0;
        for (char16_t c : pat) {
            if (c == u'.') {
                if (at < n && nm[at] == u'.') ++at;
                else if (at != n) return FALSE;
            } else {
                if (at == n || (c != u'?' && nm[at] != c)) return FALSE;
                ++at;
            }
        }
        return at == n ? TRUE : FALSE;
    }
    // next[k]: the rest of the pattern after the current character matches
    // the name from k on. Each pattern character makes one row from the
    // previous one, so the cost is pattern x name whatever the stars do.
    // Names are file-name leaves, short in practice: rows on the stack
    // unless the name is long.
    constexpr std::size_t kStackRow = 512;
    uint8_t stackRows[2][kStackRow];
    std::vector<uint8_t> heapRows;
    uint8_t *next = stackRows[0], *cur = stackRows[1];
    if (n + 1 > kStackRow) {
        heapRows.resize(2 * (n + 1));
        next = heapRows.data();
        cur = next + n + 1;
    }
    std::fill_n(next, n + 1, 0);
    next[n] = 1;
    for (std::size_t pi = pat.size(); pi-- > 0;) {
        const char16_t c = pat[pi];
        if (c == u'*') {
            // Candidates run from the star's position to the end of the
            // name, or to its first dot when the pattern goes on with '.'.
            const bool dotNext = pi + 1 < pat.size() && pat[pi + 1] == u'.';
            cur[n] = next[n];
            for (std::size_t k = n; k-- > 0;)
                cur[k] = (dotNext && nm[k] == u'.') ? next[k] : (next[k] | cur[k + 1]);
        } else if (c == u'.') {
            cur[n] = next[n];
            for (std::size_t k = 0; k < n; ++k) cur[k] = nm[k] == u'.' ? next[k + 1] : 0;
        } else {
            cur[n] = 0;
            for (std::size_t k = 0; k < n; ++k) cur[k] = (c == u'?' || nm[k] == c) ? next[k + 1] : 0;
        }
        std::swap(next, cur);
    }
    return next[0] ? TRUE : FALSE;
}
