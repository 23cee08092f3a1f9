// kruninst's removal of the system from a server, its two service
// functions and the administrative network functions.
//
// A Debian package's maintainer scripts take the place of the installer
// that calls these. Linux meanings:
//   - the service "KRSvc" is the systemd unit of the installation (the unit
//     folder is KR_UNIT_DIR, default /etc/systemd/system), "kr-jnl" the unit
//     kr-jnl.service beside it; the kernel drivers of the design have no
//     counterpart, and rpcbind, which is the system's, is never touched;
//   - stopping: `systemctl stop` when systemd runs and the unit is there,
//     else SIGTERM to the krsvc holding the root's service lock; stopped
//     means the lock is free;
//   - files are deleted at once (nothing waits for a restart), never through
//     a symbolic link, never across into another mounted file system;
//   - nothing needs a restart, so UninstUnInitialize never asks for one.
// Every text is 8-bit; message boxes go through the caller's box (below),
// or, without one, are written to standard error and answered with their
// default button.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Box types (the MB_ flags) and answers.
enum : uint32_t {
    uninstMbOk = 0x0,
    uninstMbYesNo = 0x4,
    uninstMbIconHand = 0x10,
    uninstMbIconQuestion = 0x20,
    uninstMbIconExclamation = 0x30,
    uninstMbDefButton2 = 0x100,
};
enum : int { uninstIdOk = 1, uninstIdYes = 6, uninstIdNo = 7 };

// The network provider the walk of wnNetEnum reads. On Linux there is no
// Windows network: the default provider has nothing to enumerate.
struct wnResource {
    uint32_t displayType = 0;  // wnDisplay...
    uint32_t usage = 0;        // wnUsage...
    std::string remoteName;
    std::string provider;
};
enum : uint32_t {
    wnDisplayGeneric = 0,
    wnDisplayDomain = 1,
    wnDisplayServer = 2,
    wnUsageConnectable = 0x1,
    wnUsageContainer = 0x2,
    wnUsageReserved = 0x80000000u,
};
class wnProvider {
public:
    virtual ~wnProvider() = default;
    // Opens an enumeration below `container` (null: the network's root);
    // false when it cannot be opened.
    virtual bool open(const wnResource* container) = 0;
    // Appends up to `maxEntries` entries that fit in `maxBytes` (each
    // counted as its record and its texts); false when there are none.
    virtual bool read(std::vector<wnResource>& out, std::size_t maxEntries, std::size_t maxBytes) = 0;
    virtual void close() = 0;
};
// Sets the provider (null: the default one, which has no network).
void wnProviderSet(wnProvider* provider);
inline constexpr const char* wnProviderName = "Microsoft Windows Network";
inline constexpr std::size_t wnLevelEntries = 5000;
inline constexpr std::size_t wnLevelBytes = 160000;
inline constexpr std::size_t wnTotalEntries = 480000;

// The waits of the service functions (5 s each) go through this hook;
// null restores the real sleep.
typedef void (*uninstSleepHook)(uint32_t seconds);
void uninstSleepHookSet(uninstSleepHook hook);

// Whether a folder may be deleted or emptied as a whole: an absolute path,
// not "/", not a first-level folder, neither one of `held` (the root, the
// programs' folders) nor a folder holding one, by the names as written and
// by the folders they lead to.
bool uninstFolderAllowed(const std::string& folder, const std::vector<std::string>& held);

// The string resources (empty for an id that has none).
std::string uninstString(int id);

extern "C" {
typedef int (*uninstMessageBoxFn)(const char16_t* caption, const char16_t* text, uint32_t type);
void uninstMessageBoxSet(uninstMessageBoxFn box);

int UninstInitialize(void* window, void* reserved, void* reserved2);
int UninstUnInitialize(void* window, void* reserved, void* reserved2);
int inIsServiceRunning(const char* service);
int inEnsureServiceNotRunning(const char* service);
int wnNetEnum(const char* domain, const char* file);
int wnConnectAsAdmin(const char* server, const char* user, const char* password);
int wnDisconnect(const char* server);
}
