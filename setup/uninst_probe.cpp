// The machine's own probe: uname for the kernel, os-release for the
// distribution. Of the images only our own carry a version (the build's
// ELF note); every other image reads as "no version" and is passed over
// as the check designs it.
#include "setup/uninst_probe.h"

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/elfnote/krelfnote.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

class LinuxProbe final : public khProbe {
public:
    bool osVersion(khOsVersion& out) override {
        utsname name{};
        if (uname(&name) != 0) return false;
        uint32_t patch = 0;
        if (!khKernelReleaseParse(name.release, out.Major, out.Minor, patch)) return false;
        out.Platform = khPlatform::Linux;
        out.Build = patch;
        out.KernelRelease = kr::fromOs(name.release);
        out.Distribution = kr::fromOs(readOsRelease());
        return true;
    }
    bool windowsDirectory(std::u16string&) override { return false; }
    // Our own programs and libraries carry the build's version record.
    int fileVersion(std::u16string_view path, std::u16string& text, uint16_t (&v)[4]) override {
        kr::elf::VersionRecord record;
        if (!kr::elf::versionRecordRead(kr::toOs(path), record)) return -1;
        v[0] = static_cast<uint16_t>(record.major);
        v[1] = static_cast<uint16_t>(record.minor);
        v[2] = static_cast<uint16_t>(record.build);
        v[3] = static_cast<uint16_t>(record.revision);
        text = kr::format(u"%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
        return 0;
    }

private:
    static std::string readOsRelease() {
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(path, std::ios::binary);
            if (!in) continue;
            // The file is a handful of short lines; anything past 64 KiB is
            // not an os-release file.
            std::string text(64 * 1024, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<std::size_t>(in.gcount()));
            return khOsReleaseName(text);
        }
        return {};
    }
};

std::atomic<khProbe*> gProbe{nullptr};

bool readNumber(std::string_view& text, uint32_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// One os-release value: unquoted, or in single or double quotes with
// backslash escapes.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

khProbe* khProbeSet(khProbe* probe) { return gProbe.exchange(probe); }

khProbe& khProbeGet() {
    static LinuxProbe machine;
    khProbe* p = gProbe.load();
    return p ? *p : machine;
}

bool khKernelReleaseParse(std::string_view release, uint32_t& major, uint32_t& minor,
                          uint32_t& patch) {
    patch = 0;
    if (!readNumber(release, major) || release.empty() || release.front() != '.') return false;
    release.remove_prefix(1);
    if (!readNumber(release, minor)) return false;
    if (!release.empty() && release.front() == '.') {
        release.remove_prefix(1);
        if (!readNumber(release, patch)) patch = 0;
    }
    return true;
}

std::string khOsReleaseName(std::string_view text) {
    std::string pretty, name;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view l(line);
        if (l.starts_with("PRETTY_NAME=")) pretty = unquote(l.substr(12));
        else if (l.starts_with("NAME=")) name = unquote(l.substr(5));
    }
    return pretty.empty() ? name : pretty;
}
