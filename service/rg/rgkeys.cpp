// rgLoadKeys: a registry restore's transfer has completed. Every received
// hive file under the backup folder is scheduled to replace its key at the
// next start; hive objects written elsewhere while their file was busy are
// moved into place now. Every transfer entry of the task is destroyed.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/rg/rg_internal.h"
#include "service/store/sc/ssscft.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"

using namespace rgi;

namespace {

constexpr std::u16string_view kBackupMark = u"$KRRegistryBackup$";

bool isHiveDone(ssscftEntry e) { return e->State == __ssscftStateXfrComplete && e->ObjectType == sfTTypeHive; }

// A unique name in SaveDir for the live key's export, reserved private.
std::string oldFileMake(const std::u16string& key) {
    std::string file = g.SaveDir + "/" + kr::fs::toOs(key) + "XXXXXX";
    int fd = ::mkstemp(file.data());
    if (fd < 0) {
        gseaAttachText(KRgseaRegistryKey, key);
        THROW(rgErrorKeyLoad);
    }
    ::close(fd);
    return file;
}

void stagedMove(ssscftEntry e) {
    std::u16string staged = e->DestPath + kr::format(u".%03d", e->RenameCount);
    if (::renameat2(AT_FDCWD, kr::fs::toOs(staged).c_str(), AT_FDCWD, kr::fs::toOs(e->DestPath).c_str(), 0) == 0)
        return;
    const int error = errno;
    trace(u"MoveFileEx error(%d) for file: %s\n", error, staged);
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    gseaAttachText(KRgseaFileName, staged);
    gseaAttachText(KRgseaFileName, e->DestPath, gseaAllowMultiple);
    THROW(rgErrorFileReplace);
}

}  // namespace

void rgLoadKeys(__tmpmPolicySpecStruct* spec) {
    folderMake(g.SaveDir);
    _ssscftTaskMemory* queue = &spec->ComponentMemory.Replication.StoreMemory.Common.FOT;
    std::optional<pismMutexGuard> guard(std::in_place, queue->FOTQMutex);
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    TRY {
        for (ssscftEntry e : ssscftEntriesGet(spec)) {
            task = e->ObjectTask;
            if (!isHiveDone(e) || e->DestPath.find(kBackupMark) == std::u16string::npos) continue;
            std::u16string name = e->DestPath.substr(e->DestPath.rfind(u'\\') + 1);
            rgRootKey root = rgRootLocalMachine;
            std::u16string key;
            receivedNameCheck(name, root, key);
            __rgKeyLoad(root, key, kr::fs::toOs(e->DestPath), oldFileMake(key));
        }
        while (ssscftEntry e = ssscftFirstEntryGet(spec)) {
            task = e->ObjectTask;
            if (isHiveDone(e) && e->DestPath.find(kBackupMark) == std::u16string::npos && e->RebootRequired)
                stagedMove(e);
            __ssscftEntryRemove(queue, e);
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        trace(u"rgLoadKeys: Error 0x%x\n", code);
        trace(u"rgLoadKeys: Cleaning up FOT Queue Entries\n");
        while (ssscftEntry e = ssscftFirstEntryGet(spec)) __ssscftEntryRemove(queue, e);
        guard.reset();
        tmError(&task, code, gseaThreadEASInfoGet());
        THROW_LAST;
    } END
}
