/*
 * Finds a module's version in its ELF note or its file name, and trims directories for display.
 */
#include "terminal/modversion.h"

#include <QStringList>

#include "platform/elfnote/krelfnote.h"

std::optional<std::vector<uint8_t>> ReadVersionNote(const std::string& path) { return kr::elf::readVersionNote(path); }

// Parsing ends at the first part that is not a number, or after four: "libx.so.1.2.beta" gives 1,
// 2, 0, 0. When it returns false, the version is left unchanged.
bool VersionFromFileName(const QString& fileName, CModuleVersion& version) {
    int at = fileName.indexOf(QStringLiteral(".so."));
    if (at < 0) return false;
    const QStringList parts = fileName.mid(at + 4).split(u'.');
    uint32_t numbers[4] = {};
    int used = 0;
    for (const QString& part : parts) {
        bool ok = false;
        uint32_t n = part.toUInt(&ok);
        if (!ok || used == 4) break;
        numbers[used++] = n;
    }
    if (used == 0) return false;
    version.major = numbers[0];
    version.minor = numbers[1];
    version.build = numbers[2];
    version.revision = numbers[3];
    return true;
}

QString DirectoryShown(const QString& directory) {
    if (directory.size() > 1 && directory.endsWith(u'/')) return directory.chopped(1);
    return directory;
}
