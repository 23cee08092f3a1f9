// What the environment checks ask of the machine, behind one interface so
// that tests can present any machine: its processors and memory, its
// volumes, its network, its ports and services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct khSystemInfo {
    std::string machine;   // uname's machine ("x86_64")
    uint32_t processors = 0;
    std::string model;     // "model name" of /proc/cpuinfo
};

// Bytes, as /proc/meminfo tells them.
struct khMemoryInfo {
    uint64_t memTotal = 0, memAvailable = 0, swapTotal = 0, swapFree = 0;
};

struct khDriveInfo {
    char16_t letter = u'C';
    bool fixed = false;      // a volume of this machine with a local file system
    bool secure = false;     // keeps owners, modes, ACLs (the NTFS counterpart)
    bool infoOk = false;     // the file system could be queried
    std::string fsType;
    uint64_t totalBytes = 0, freeBytes = 0;
};

inline constexpr int khWsaInterrupted = 10004, khWsaNetDown = 10050, khWsaHostNotFound = 11001,
                     khWsaNoRecovery = 11003, khWsaNoData = 11004;

struct khPingReply {
    uint32_t milliseconds = 0;
};

class khEnvProbe {
public:
    virtual ~khEnvProbe() = default;
    virtual bool systemInfo(khSystemInfo& out) = 0;
    virtual bool memory(khMemoryInfo& out) = 0;
    // The installation root (the Windows directory's counterpart), Linux form.
    virtual bool installRoot(std::string& out) = 0;
    // False when the volume table cannot be read.
    virtual bool drives(std::vector<khDriveInfo>& out) = 0;
    // 0 answered; -1 no ICMP socket can be opened; else an errno value
    // (ETIMEDOUT when no answer came within the time-out).
    virtual int ping(const std::string& address, khPingReply& reply) = 0;
    // This host's name; false when it cannot be read.
    virtual bool hostName(std::string& out) = 0;
    // The canonical name and first IPv4 address of a name, or the reverse
    // name of an address: 0, or the designed socket error number
    // (11001 unknown name, 11004 no data, 10050/10004 network problem,
    // 11003 any other failure).
    virtual int resolveName(const std::string& name, std::string& canonical, std::string& address) = 0;
    virtual int reverseName(const std::string& address, std::string& name) = 0;
    // The IPv4 name servers of the system's resolver configuration.
    virtual std::vector<std::string> nameServers() = 0;
    // The portmapper answers a NULL call on 127.0.0.1:111.
    virtual bool portmapperRuns() = 0;
    // 0 when a TCP connection to the port of this host is accepted.
    virtual int portConnect(uint16_t port) = 0;
};

// The probe the checks use; nullptr restores the machine's own. Returns
// the one set before.
khEnvProbe* khEnvProbeSet(khEnvProbe* probe);
khEnvProbe& khEnvProbeGet();
