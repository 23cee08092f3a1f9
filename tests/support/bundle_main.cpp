// The main of a test bundle: one program built from the test programs of a
// module, so that their sources compile in batches and link once. ctest
// runs the bundle once per former program, with --kr_sources naming that
// program's test sources; only the tests defined in them run, so every
// program keeps its name, its own run and its own verdict.
//
//   --kr_sources=a_test.cpp,b_test.cpp   run the tests of these sources
//   --kr_check=a_test.cpp,b_test.cpp,... fail if a test belongs to none
//                                        (the build runs it on every bundle)
//
// Without either the bundle behaves as any GoogleTest program: a test that
// starts its own program again with --gtest_filter gets what it asks for.
// A --gtest_filter given beside --kr_sources narrows the program's tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> splitList(std::string_view s, char sep) {
    std::vector<std::string> out;
    while (!s.empty()) {
        const auto at = s.find(sep);
        const auto part = s.substr(0, at);
        if (!part.empty())
            out.emplace_back(part);
        if (at == std::string_view::npos)
            break;
        s.remove_prefix(at + 1);
    }
    return out;
}

// GoogleTest's own filter syntax: '*' and '?' wildcards, ':' between
// patterns, and after a '-' the patterns to leave out.
bool globMatch(const char* p, const char* s) {
    if (*p == '\0')
        return *s == '\0';
    if (*p == '*')
        return globMatch(p + 1, s) || (*s != '\0' && globMatch(p, s + 1));
    if (*s != '\0' && (*p == '?' || *p == *s))
        return globMatch(p + 1, s + 1);
    return false;
}

bool anyMatch(const std::vector<std::string>& patterns, const std::string& name) {
    for (const auto& p : patterns)
        if (globMatch(p.c_str(), name.c_str()))
            return true;
    return false;
}

bool filterMatches(const std::string& filter, const std::string& name) {
    const auto dash = filter.find('-');
    const auto positive = splitList(std::string_view(filter).substr(0, dash), ':');
    const auto negative = dash == std::string::npos
                              ? std::vector<std::string>{}
                              : splitList(std::string_view(filter).substr(dash + 1), ':');
    return (positive.empty() || anyMatch(positive, name)) && !anyMatch(negative, name);
}

// A test's file is its source's path as the compiler saw it: absolute, or
// relative to the top of the tree when the build maps the prefix away.
bool fromSource(const char* file, const std::vector<std::string>& sources) {
    const std::string_view f(file ? file : "");
    for (const auto& src : sources) {
        if (f == src)
            return true;
        if (f.size() > src.size() && f.ends_with(src) && f[f.size() - src.size() - 1] == '/')
            return true;
    }
    return false;
}

template <typename Fn>
void forEachTest(Fn fn) {
    auto* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j)
            fn(*suite->GetTestInfo(j));
    }
}

std::string fullName(const testing::TestInfo& t) {
    return std::string(t.test_suite_name()) + "." + t.name();
}

// Takes --<name>=value out of argv, so GoogleTest never sees it.
bool takeOption(int& argc, char** argv, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            value = argv[i] + prefix.size();
            for (int k = i; k < argc; ++k)
                argv[k] = argv[k + 1];
            --argc;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::string sourcesArg, checkArg;
    const bool select = takeOption(argc, argv, "kr_sources", sourcesArg);
    const bool check = takeOption(argc, argv, "kr_check", checkArg);
    testing::InitGoogleTest(&argc, argv);

    if (check) {
        const auto all = splitList(checkArg, ',');
        int strays = 0;
        forEachTest([&](const testing::TestInfo& t) {
            if (!fromSource(t.file(), all)) {
                std::fprintf(stderr, "%s: test %s (%s) belongs to no program of this bundle\n", argv[0],
                             fullName(t).c_str(), t.file());
                ++strays;
            }
        });
        return strays == 0 ? 0 : 1;
    }

    if (select) {
        const auto sources = splitList(sourcesArg, ',');
        const std::string given = GTEST_FLAG_GET(filter);
        std::string filter;
        int found = 0;
        forEachTest([&](const testing::TestInfo& t) {
            if (!fromSource(t.file(), sources))
                return;
            ++found;
            const auto name = fullName(t);
            if (filterMatches(given, name))
                filter += (filter.empty() ? "" : ":") + name;
        });
        if (found == 0) {
            std::fprintf(stderr, "%s: no tests are defined in %s\n", argv[0], sourcesArg.c_str());
            return 1;
        }
        // A filter that selects nothing must not fall back to "all".
        GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
    }
    return RUN_ALL_TESTS();
}
