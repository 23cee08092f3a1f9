/*
 * Keeps one process-wide root path behind a mutex, settled by whichever comes first, rootSet or
 * the first rootPath call, and builds subfolder paths on it. Later changes to KR_ROOT or the
 * working directory do not move a root already settled.
 */
#include "platform/root/krroot.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace kr {

namespace {
std::mutex rootMutex;
std::string& rootValue() {
    static std::string value;
    return value;
}

// Normalises by text alone, without resolving symbolic links; a lone "/" keeps its slash.
std::string absolute(std::string_view path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(std::filesystem::path(path), ec);
    std::string s = ec ? std::string(path) : p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

std::string rootPath() {
    std::lock_guard lock(rootMutex);
    if (rootValue().empty()) {
        const char* env = std::getenv("KR_ROOT");
        rootValue() = absolute(env && *env ? env : "./var");
    }
    return rootValue();
}

void rootSet(std::string_view path) {
    std::lock_guard lock(rootMutex);
    rootValue() = absolute(path);
}

// Errors are not reported: the path comes back even when the folder could not be made.
std::string rootSub(std::string_view name) {
    std::string dir = rootPath() + "/" + std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    return dir;
}

std::string rootSubToRead(std::string_view name) {
    std::error_code ec;
    if (std::filesystem::is_directory(rootPath(), ec)) return rootSub(name);
    return rootPath() + "/" + std::string(name);
}

}  // namespace kr
