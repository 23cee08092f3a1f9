// Putting restored hive files in force: the name check of a received
// file, the replacement scheduled beside the hive, and its application at
// the next start of the service.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pielog.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam.h"
#include "service/rg/rg_internal.h"

using namespace rgi;

namespace {

constexpr std::size_t kSuffix = 6;  // the unique characters behind a saved key's name

[[noreturn]] void loadFail(const std::u16string& key) {
    gseaAttachText(KRgseaRegistryKey, key);
    THROW(rgErrorKeyLoad);
}

}  // namespace

namespace rgi {

// Only what a save makes is loaded: the key's name (leading "." dropped),
// the name being "DEFAULT" or a top-level key of the machine hive that is
// saved; with the 6 unique characters a save adds, or without them, as the
// Holdfast store files (and so restores) a hive.
void receivedNameCheck(const std::u16string& fileName, rgRootKey& root, std::u16string& key) {
    std::vector<std::u16string> keys;
    const bool listed = kr::reg::Hive(kr::reg::Root::LocalMachine).subkeys(u"", keys) == kr::reg::Status::Ok;
    for (const size_t cut : {size_t{0}, kSuffix}) {
        if (fileName.size() <= cut) continue;
        const std::u16string name = fileName.substr(0, fileName.size() - cut);
        if (kr::u16iequal(name, u"DEFAULT")) {
            root = rgRootUsers;
            key = name;
            return;
        }
        if (!listed || keyNeverSaved(name)) continue;
        for (const std::u16string& k : keys)
            if (kr::u16iequal(k, name)) {
                root = rgRootLocalMachine;
                key = k;
                return;
            }
    }
    trace(u"__rgKeyLoad: attempt to restore key %s failed %x\n", fileName, 2u);
    loadFail(fileName);
}

}  // namespace rgi

void __rgKeyLoad(rgRootKey root, const std::u16string& keyName, const std::string& newFile,
                 const std::string& oldFile) {
    std::u16string name = keyName;
    if (name.size() >= 7 && kr::u16iequal(std::u16string_view(name).substr(0, 7), u"DEFAULT")) {
        name = u".DEFAULT";
        root = rgRootUsers;
    }
    kr::reg::Root which{};
    std::u16string path;
    kr::reg::Status st = kr::reg::Status::KeyNotFound;
    if (hiveOf(root, name, which, path)) st = kr::reg::Hive(which).pendingAdd({path, newFile, oldFile});
    if (st != kr::reg::Status::Ok) {
        trace(u"__rgKeyLoad: attempt to restore key %s failed %x\n", name, windowsError(st));
        loadFail(name);
    }
}

void rgPendingReplacementsApply() {
    for (kr::reg::Root which : {kr::reg::Root::LocalMachine, kr::reg::Root::CurrentUser}) {
        kr::reg::Hive hive(which);
        std::vector<kr::reg::Hive::Pending> list;
        if (hive.pendingList(list) != kr::reg::Status::Ok) {
            gseaAttachText(KRgseaFileName, kr::fs::fromOs(hive.filePath() + ".pending"));
            ecamErrorEventLogAlways(rgErrorKeyLoad);
            continue;
        }
        for (const kr::reg::Hive::Pending& entry : list) {
            std::u16string shown = which == kr::reg::Root::CurrentUser ? u".DEFAULT" : entry.key;
            // The live key is kept first; a key that is not there has
            // nothing to keep.
            kr::reg::Status st = hive.exportKey(entry.key, entry.oldFile);
            if (st == kr::reg::Status::Ok || st == kr::reg::Status::KeyNotFound)
                st = hive.importKey(entry.key, entry.newFile);
            if (st != kr::reg::Status::Ok) {
                // The refusal under its own code, naming the key: the
                // replacement is dropped, and this entry is all that says so.
                gseaAttachText(KRgseaRegistryKey, shown);
                gseaAttachNumber(KRgseaNTError, windowsError(st));
                gseaAttachText(KRgseaFileName, kr::fs::fromOs(entry.newFile));
                pieErrorEventLog(rgErrorKeyLoad, u" (" + kr::fromOs(entry.newFile) + u")");
            }
            hive.pendingRemove(entry.key);
        }
    }
}
