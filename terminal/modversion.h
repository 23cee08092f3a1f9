// The version facts of a module (a program or a shared library).
//
// Our programs and libraries carry a version record from the build (an
// ELF note of owner "Korrind", type 1; cmake/KrVersion.cmake): the four
// version numbers, the flags (bit 0: a debug build) and the texts
// "LegalCopyright" and "FileDescription". Other libraries carry none:
// their numbers come from their real file name (libQt6Core.so.6.4.2 gives
// 6.4.2.0) and their texts stay empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QString>

struct CModuleVersion {
    QString baseName;   // the file name before its first "."
    QString fileName;   // the real file name
    QString directory;  // the path up to and including the last "/"
    QString copyright;
    QString description;
    uint32_t major = 0, minor = 0, build = 0, revision = 0;
    uint32_t debugFlag = 0;
};

// One line of the About box's component list; owns its record.
struct CModuleEntry {
    std::unique_ptr<CModuleVersion> version;
};

// The version record of an ELF file: the description bytes of its note, or
// nothing when the file is not a readable ELF file or carries none.
std::optional<std::vector<uint8_t>> ReadVersionNote(const std::string& path);

// The numbers of a file name's ".so." suffix ("libx.so.6.4.2": 6, 4, 2, 0);
// false when there are none.
bool VersionFromFileName(const QString& fileName, CModuleVersion& version);

// The shown form of a directory: without its trailing "/", except "/".
QString DirectoryShown(const QString& directory);
