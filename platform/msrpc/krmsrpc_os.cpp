// What the layer asks of the operating system: names, addresses, folders.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include "platform/msrpc/krmsrpc.h"
#include "platform/msrpc/krmsrpc_internal.h"
#include "platform/root/krroot.h"

namespace kr::msrpc {

std::string hostName() {
    // gethostname needn't terminate a name it cuts short. The zeroed array with one byte held back
    // ensures a null at the end.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

std::string localEndpointPath(std::string_view endpoint) {
    // The endpoint becomes a file name in the run folder, so it must first pass the rules for
    // binding text. An empty result means it was refused.
    if (bindingText({Transport::Local, "", std::string(endpoint)}).empty()) return {};
    return rootPath() + "/run/" + std::string(endpoint);
}

namespace detail {

int resolve(std::string_view host, std::string_view port, int socketType, sockaddr_in& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socketType;
    // With a null host, AI_PASSIVE makes getaddrinfo return the any address, which suits bind().
    hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
    std::string h(host), p(port);
    // A null byte inside either text would end the C string early and resolve something other than
    // what was asked.
    if (p.empty() || p.find('\0') != std::string::npos || h.find('\0') != std::string::npos) return EINVAL;
    addrinfo* list = nullptr;
    if (getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &list) != 0 || !list) return EINVAL;
    std::memcpy(&out, list->ai_addr, sizeof out);
    freeaddrinfo(list);
    return 0;
}

int makeFolders(const std::string& dir, mode_t mode) {
    if (dir.empty()) return EINVAL;
    // Starting at 1 skips the leading slash: "/a/b" creates "/a", then "/a/b".
    for (std::size_t at = 1;; ++at) {
        at = dir.find('/', at);
        std::string prefix = dir.substr(0, at);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
        if (at == std::string::npos) break;
    }
    // EEXIST also occurs when a plain file has the name, so the final path is checked to be a
    // folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {
// Gives a folder of ours the bits of `add` and takes those of `drop`.
void adjustMode(const std::string& dir, mode_t add, mode_t drop) {
    struct stat st {};
    // A folder owned by another account is left as it is.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    mode_t mode = ((st.st_mode & 07777) | add) & ~drop;
    if (mode != (st.st_mode & 07777)) ::chmod(dir.c_str(), mode);
}
}  // namespace

std::string runFolder(int& error) {
    std::string root = rootPath();
    std::string run = root + "/run";
    error = makeFolders(root, 0755);
    if (error == 0 && ::mkdir(run.c_str(), 0711) != 0 && errno != EEXIST) error = errno;
    if (error != 0) return {};
    // Every local user must reach the socket; nobody else may put one there.
    adjustMode(root, S_IXGRP | S_IXOTH, 0);
    // mkdir's mode is subject to the umask and the folder may be older, so the bits are set here:
    // 0700 becomes 0711 and 0777 becomes 0755.
    adjustMode(run, S_IXUSR | S_IXGRP | S_IXOTH, S_IWGRP | S_IWOTH);
    return run;
}

bool isLocalHost(std::string_view address) {
    if (address.empty() || address == "localhost" || address.starts_with("127.")) return true;
    std::string host = hostName();
    // For a host "db.example" both the full name and "db" match, whatever the letter case. Without
    // a dot the label is the whole name.
    std::string_view label = std::string_view(host).substr(0, host.find('.'));
    auto same = [&](std::string_view name) {
        return name.size() == address.size() && ::strncasecmp(name.data(), address.data(), name.size()) == 0;
    };
    return same(host) || same(label);
}

}  // namespace detail
}  // namespace kr::msrpc
