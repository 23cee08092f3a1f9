// Rule qualification against glibc fnmatch, in one run.
//
//   oq_bench [-n paths] [--smoke]
//
// 50 rules (include and exclude, recursive and not, most with wildcard
// leaves) and generated paths (10^6 by default; --smoke 10^4). The rule
// code qualifies each path through a handle whose exclude array holds the
// exclude rules and whose first include array holds the includes. The
// peer is fnmatch over the same patterns in slash form: each path is
// tried against the excludes, then the includes, and the first pattern
// that matches decides (a recursive rule is matched without
// FNM_PATHNAME, so its star spans folders; the others with it). Both
// sides get their paths in their own form before the clock starts.
// Prints both rates, their ratio, the goal (at least 1.0) and whether the
// ratio meets it.
#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "base/pi/pim.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"

namespace {

struct Rule {
    std::string path;  // "C:\D3\*.DOC"
    uint32_t flags;
};

std::vector<Rule> rules() {
    const char* leaves[] = {"*.DOC", "*", "*.TXT", "REPORT?.XLS", "A*B*.DAT", "*.", "NAME.*", "*.TMP", "F1*", "*X?Z*"};
    std::vector<Rule> out;
    for (int i = 0; i < 50; ++i) {
        std::string folder = "C:\\D" + std::to_string(i % 7) + (i % 3 ? "\\S" + std::to_string(i % 5) : "");
        uint32_t flags = (i % 2 ? oqRuleSubdirectories : 0) | (i % 4 == 3 ? oqRuleExclude : 0);
        out.push_back({folder + "\\" + leaves[i % 10], flags});
    }
    return out;
}

std::vector<std::string> paths(size_t n) {
    std::mt19937 random(17);
    const char* names[] = {"A1B2", "REPORT1", "F1X", "NAME", "QXYZW", "DATA", "LOG", "ZZ"};
    const char* exts[] = {".DOC", ".TXT", ".XLS", ".DAT", "", ".TMP", ".B.DOC"};
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string p = "C:\\D" + std::to_string(random() % 8);
        for (unsigned depth = random() % 4; depth > 0; --depth) p += "\\S" + std::to_string(random() % 6);
        p += std::string("\\") + names[random() % 8] + exts[random() % 7];
        out.push_back(p);
    }
    return out;
}

std::string slashes(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

KRoqRuleArray array(const std::vector<Rule>& list) {
    auto* a = static_cast<KRoqRuleArray>(
        pimCalloc(1, offsetof(KRoqRuleArrayStruct, RuleArray) + sizeof(KRoqRule) * (list.size() + 1)));
    a->nRules = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) a->RuleArray[i] = oqRuleCreate(kr::u16(list[i].path).c_str(), list[i].flags);
    return a;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = 1000000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            n = 10000;
        } else if (a == "-n" && i + 1 < argc) {
            n = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: oq_bench [-n paths] [--smoke]\n");
            return 2;
        }
    }
    char root[] = "/tmp/kr-oq-bench-XXXXXX";
    if (!mkdtemp(root)) return 1;
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    // No terminal watches a run, and the default console port may be
    // another program's.
    piciServerWantedSet(FALSE);
    if (LIBBaseInit() != TRUE) return 1;

    std::vector<Rule> all = rules(), excludes, includes;
    for (const Rule& r : all) (r.flags & oqRuleExclude ? excludes : includes).push_back(r);
    auto* rs = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    rs->pExcludes = array(excludes);
    rs->nRuleArrays = 1;
    rs->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
    rs->ppRuleArrays[0] = array(includes);
    oqQualHandle handle = oqQualHandleCreate(rs, FALSE);

    struct Pattern {
        std::string text;
        int flags;
        bool include;
    };
    std::vector<Pattern> patterns;
    for (const auto* list : {&excludes, &includes})
        for (const Rule& r : *list)
            patterns.push_back({slashes(r.path), (r.flags & oqRuleSubdirectories ? 0 : FNM_PATHNAME) | FNM_NOESCAPE,
                                !(r.flags & oqRuleExclude)});

    std::vector<std::string> generated = paths(n), slashed;
    std::vector<std::u16string> wide;
    for (const std::string& p : generated) {
        wide.push_back(kr::u16(p));
        slashed.push_back(slashes(p));
    }

    auto start = std::chrono::steady_clock::now();
    size_t ours = 0;
    for (const std::u16string& p : wide) ours += oqPathQualify(handle, nullptr, p.c_str(), nullptr, nullptr);
    double oqSeconds = seconds(start);

    start = std::chrono::steady_clock::now();
    size_t peer = 0;
    for (const std::string& p : slashed)
        for (const Pattern& pattern : patterns)
            if (fnmatch(pattern.text.c_str(), p.c_str(), pattern.flags) == 0) {
                peer += pattern.include;
                break;
            }
    double fnSeconds = seconds(start);

    double oqRate = n / oqSeconds, fnRate = n / fnSeconds;
    std::printf("paths %zu, rules %zu (%zu exclude)\n", n, all.size(), excludes.size());
    std::printf("oqPathQualify  %12.0f paths/s  (%zu qualify)\n", oqRate, ours);
    std::printf("fnmatch        %12.0f paths/s  (%zu match an include first)\n", fnRate, peer);
    const double ratio = oqRate / fnRate;
    std::printf("ratio oq/fnmatch %.2f (goal >= 1.0): goal %s\n", ratio, ratio >= 1.0 ? "met" : "NOT met");

    oqQualHandleFree(handle);
    oqRulesetFree(rs, FALSE);
    LIBBaseDeinit();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
