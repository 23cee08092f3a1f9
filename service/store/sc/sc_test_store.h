// A file-backed store type for tests: its synchronization handlers rebuild
// objects under a temporary volume through the file layer, with the common
// open, close and stream processing, its dynamic handlers replay the
// driver's operations there (sc_test_dynamic.h), and its region-descriptor
// operations read those files. An object's name on this server is its source name
// with the volume letter replaced by the test's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "platform/fs/krfs.h"
#include "service/store/sc/sc_test_dynamic.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/ssscnt.h"
#include "service/store/sf/sforda.h"
#include "service/tm/tmpm.h"

namespace sctest {

struct FileStore {
    static inline char16_t Letter = u'T';
    // Called once the metadata of the object's default stream is read,
    // before its data is (a test changes the file there).
    static inline std::function<void(const std::u16string&)> AfterMetaData;

    static std::u16string mapped(const std::u16string& name) {
        std::u16string out = name;
        if (out.size() > 1 && out[1] == u':') out[0] = Letter;
        return out;
    }

    static BOOLEAN open(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
        const std::u16string path = mapped(s->Name);
        const std::string os = kr::fs::toOs(path);
        if (s->IsDirectory)
            ::mkdir(os.c_str(), 0700);
        else if (const int fd = ::open(os.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
            ::close(fd);
        _scssObjectOpenEntryProcess(spec, s->FileID, s->Name.c_str(), s->IsDirectory, s->EntryTime, path.c_str());
        return TRUE;
    }
    static BOOLEAN close(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
        _scssObjectCloseEntryProcess(spec, s->FileID, s->EntryTime);
        return TRUE;
    }
    // The size and the last-write time (100 ns since 1601) of the file.
    static BOOLEAN metaData(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
        scssMetaData m;
        if (!scssMetaDataDecode(s->Data, s->DataLength, &m)) return FALSE;
        __ssscOpenFileTableEntry e = scOFTEntryByID(spec, s->FileID);
        if (!e || !e->SecondName) return FALSE;
        uint8_t info[40] = {};
        kr::le::put64(info + 16, m.LastModifiedTime);
        ssscFileHandle h = nullptr;
        ssscIoStatus io;
        if (ssscNtOpenFile(&h, 0x100, e->SecondName, &io, 0) < 0) return FALSE;
        const NTSTATUS st = ssscNtSetInformationFile(h, &io, info, sizeof info, kr::nt::FileBasicInformation);
        ssscNtClose(h);
        return st >= 0;
    }

    // The region-descriptor build's object: its path.
    struct Handle {
        uint32_t Type = _scssORDAHandleTypeNTStore;
        std::u16string Path;
    };
    static inline std::u16string ORDAPath;
    static void* ordaOpen(__tmpmPolicySpecStruct*, KRsfStorePath, const sfFindResults*) { return new Handle{_scssORDAHandleTypeNTStore, ORDAPath}; }
    static BOOLEAN ordaPath(void* h, std::u16string* path) {
        *path = static_cast<Handle*>(h)->Path;
        return TRUE;
    }
    static uint32_t ordaAttributes(void* h) { return ssscNtGetFileAttributes(static_cast<Handle*>(h)->Path.c_str()); }
    static uint8_t* ordaMetaData(void* h, uint64_t length, uint32_t* size) {
        auto* block = static_cast<uint8_t*>(pimMalloc(8));
        kr::le::put64(block, length);
        *size = 8;
        if (AfterMetaData) AfterMetaData(static_cast<Handle*>(h)->Path);
        return block;
    }
    static void ordaClose(void* h) { delete static_cast<Handle*>(h); }

    static const scStoreTypeOpsStruct* ops() {
        static const scStoreTypeOpsStruct o = [] {
            scStoreTypeOpsStruct t{};
            t.ObjectOpenProcess = open;
            t.ObjectCloseProcess = close;
            t.ObjectMetaDataProcess = metaData;
            t.ORDAObjectOpen = ordaOpen;
            t.ORDAObjectPathGet = ordaPath;
            t.ORDAObjectAttributesGet = ordaAttributes;
            t.ORDAObjectMetaDataGet = ordaMetaData;
            t.ORDAObjectClose = ordaClose;
            DynamicFiles::Map = mapped;
            DynamicFiles::install(&t);
            return t;
        }();
        return &o;
    }
};

// A destination task's specification with its store memory, as the task
// manager makes one (a replication task of the NT store from "SRV").
inline __tmpmPolicySpec specMake() {
    auto* spec = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
    spec->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
    spec->TaskParams.U.Replication.SourceName = u"SRV";
    spec->StoreTag = sfNTFileStore;
    ssscPolicyMemInit(spec, FALSE);
    return spec;
}
inline void specFree(__tmpmPolicySpec spec) {
    ssscPolicyMemDeinit(spec, FALSE);
    pimFree(spec);
}

// A journal entry (16-byte header, then `data`) of `type`.
inline std::string journalEntry(uint32_t type, const std::string& data) {
    std::string bytes(jmEntryHeaderSize, '\0');
    bytes += data;
    bytes.resize(jmRound8(static_cast<uint32_t>(bytes.size())), '\0');
    kr::le::put32(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(jmEntryHeaderSize + data.size()));
    kr::le::put32(reinterpret_cast<uint8_t*>(bytes.data()) + 4, type);
    return bytes;
}
inline jmEntryView viewOf(const std::string& bytes) {
    return jmEntryView{0, kr::le::get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4),
                       kr::le::get32(reinterpret_cast<const uint8_t*>(bytes.data())),
                       reinterpret_cast<const uint8_t*>(bytes.data())};
}

}  // namespace sctest
