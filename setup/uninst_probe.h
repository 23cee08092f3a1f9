// What the checks ask of the machine, behind one interface so that tests
// can present any machine (a Windows NT of any service pack, an old Linux
// kernel) with a fake probe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class khPlatform { WindowsNT, Windows9x, Linux, Other };

struct khOsVersion {
    khPlatform Platform = khPlatform::Other;
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Build = 0;
    std::u16string CSDVersion;      // Windows: the service-pack text
    std::u16string ProductType;     // Windows: ProductOptions\ProductType
    std::u16string KernelRelease;   // Linux: uname's release text
    std::u16string Distribution;    // Linux: os-release PRETTY_NAME
};

class khProbe {
public:
    virtual ~khProbe() = default;
    // False when the version cannot be read.
    virtual bool osVersion(khOsVersion& out) = 0;
    // False when there is no Windows directory.
    virtual bool windowsDirectory(std::u16string& out) = 0;
    // 0 and the version, -1 when the image or its version is missing, or
    // an errno value.
    virtual int fileVersion(std::u16string_view path, std::u16string& text, uint16_t (&v)[4]) = 0;
};

// The probe the checks use; nullptr restores the machine's own. Returns
// the probe that was set before (nullptr for the machine's own).
khProbe* khProbeSet(khProbe* probe);
khProbe& khProbeGet();

// Reads "major.minor.patch" from the start of a kernel release text
// ("6.1.0-18-amd64"); false when it does not start with "major.minor".
bool khKernelReleaseParse(std::string_view release, uint32_t& major, uint32_t& minor,
                          uint32_t& patch);
// PRETTY_NAME (else NAME) of an os-release text; empty when neither is there.
std::string khOsReleaseName(std::string_view text);
