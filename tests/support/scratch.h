// Test support without the base library: scratch folders and files.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace krtest {

// A new empty folder under $KR_TEST_TMP (set by ctest) or /tmp.
inline std::string freshDir(const std::string& name) {
    const char* base = std::getenv("KR_TEST_TMP");
    std::string parent = base && *base ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string templ = parent + "/" + name + "-XXXXXX";
    if (!mkdtemp(templ.data())) return "";
    return templ;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace krtest
