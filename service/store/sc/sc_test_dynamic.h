// The dynamic half of the file-backed test store: creates, writes,
// set-information, cleanups and closes replayed on files under the test's
// volume through the file layer. An object is open under its dynamic
// identity from its create to its last close; a write of an object that
// is not open, or a call the file layer refuses, is counted in Failures
// and played on (the test compares the files).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/krle.h"
#include "platform/fs/krnt.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/ssscnt.h"

namespace sctest {

struct DynamicFiles {
    static inline std::atomic<uint32_t> Failures{0};
    static inline std::atomic<uint64_t> Played{0};
    static inline std::atomic<uint64_t> Runs{0};  // of writes played at once

    // What an object's name becomes on this server (set by the store).
    static inline std::u16string (*Map)(const std::u16string&) = nullptr;

    struct Open {
        ssscFileHandle Handle = nullptr;
        uint32_t Count = 0;
    };
    using Key = std::pair<const void*, uint32_t>;  // task, dynamic identity
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<Key, Open>& opens() {
        static std::map<Key, Open> o;
        return o;
    }
    static BOOLEAN fail() {
        ++Failures;
        return TRUE;
    }
    static bool area(const jmEntryView* e, KR_JNL_DATA_AREA* a, const uint8_t** data = nullptr, uint32_t* length = nullptr) {
        ++Played;
        return jmDynamicEntryGet(*e, *a, data, length) != FALSE;
    }
    // The handle of an open object (the caller holds the mutex).
    static ssscFileHandle handleOf(__tmpmPolicySpecStruct* spec, uint32_t id) {
        auto it = opens().find({spec, id});
        return it == opens().end() ? nullptr : it->second.Handle;
    }

    static BOOLEAN create(__tmpmPolicySpecStruct* spec, const jmEntryView* e, __ssscOpenFileTableEntry*) {
        KR_JNL_DATA_AREA a;
        KR_CREATE_DATA_DESCRIPTION d;
        std::u16string name;
        if (!area(e, &a) || !jmCreateDataGet(*e, d, &name)) return fail();
        std::lock_guard lock(mutex());
        Open& o = opens()[{spec, a.FileID}];
        if (o.Count++) return TRUE;
        const uint32_t options = a.Parameters[1] & 0xFFFFFF, disposition = a.Parameters[1] >> 24;
        ssscIoStatus io;
        if (ssscNtCreateFile(&o.Handle, kr::nt::FILE_WRITE_DATA | kr::nt::DELETE, Map(name).c_str(), &io, 0, ssscShareAll,
                             disposition, options & (kr::nt::FILE_DIRECTORY_FILE | kr::nt::FILE_NON_DIRECTORY_FILE)) < 0) {
            opens().erase({spec, a.FileID});
            return fail();
        }
        return TRUE;
    }
    static BOOLEAN write(__tmpmPolicySpecStruct* spec, const jmEntryView* e, __ssscOpenFileTableEntry*) {
        KR_JNL_DATA_AREA a;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!area(e, &a, &data, &length) || a.Parameters[0] > length) return fail();
        std::lock_guard lock(mutex());
        ssscFileHandle h = handleOf(spec, a.FileID);
        ssscIoStatus io;
        const uint64_t offset = uint64_t{a.Parameters[3]} << 32 | a.Parameters[2];
        if (!h || ssscNtWriteFile(h, &io, data, a.Parameters[0], offset) < 0) return fail();
        return TRUE;
    }
    // A run of adjacent writes of one object: one gathered write of the
    // entries' data where they lie.
    static BOOLEAN writeRun(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                            __ssscOpenFileTableEntry*) {
        std::vector<iovec> parts(count);
        KR_JNL_DATA_AREA first{};
        uint64_t next = 0;
        for (uint32_t i = 0; i < count; ++i) {
            KR_JNL_DATA_AREA a;
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (!area(&entries[i], &a, &data, &length) || a.Parameters[0] > length) return fail();
            const uint64_t offset = uint64_t{a.Parameters[3]} << 32 | a.Parameters[2];
            if (!i) first = a;
            if (i && (a.FileID != first.FileID || offset != next)) return fail();
            next = offset + a.Parameters[0];
            parts[i] = {const_cast<uint8_t*>(data), a.Parameters[0]};
        }
        ++Runs;
        std::lock_guard lock(mutex());
        ssscFileHandle h = handleOf(spec, first.FileID);
        ssscIoStatus io;
        const uint64_t offset = uint64_t{first.Parameters[3]} << 32 | first.Parameters[2];
        if (!h || ssscNtWriteFileGather(h, &io, parts.data(), count, offset) < 0) return fail();
        return TRUE;
    }
    // Basic information (its name after the 40 bytes), end of file,
    // allocation and disposition go to the file layer as they came; a
    // rename (the old and the new name) becomes the layer's rename record.
    static BOOLEAN setInformation(__tmpmPolicySpecStruct* spec, const jmEntryView* e, __ssscOpenFileTableEntry*) {
        KR_JNL_DATA_AREA a;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!area(e, &a, &data, &length) || a.Parameters[0] > length) return fail();
        const uint32_t infoClass = a.Parameters[1];
        std::string record(reinterpret_cast<const char*>(data), a.Parameters[0]);
        if (infoClass == kr::nt::FileBasicInformation) {
            record.resize(kr::nt::kBasicInformationSize);
        } else if (infoClass == kr::nt::FileRenameInformation) {
            uint32_t next = 0;
            std::u16string to;
            const uint32_t end = jmDynamicDataOffset + a.Parameters[0];
            if (!jmEntryTextGet(*e, jmDynamicDataOffset, end, nullptr, &next) || !jmEntryTextGet(*e, next, end, &to))
                return fail();
            const std::u16string target = Map(to);
            record.assign(kr::nt::kRenameHeadSize, '\0');
            record[0] = 1;  // replace
            kr::le::put32(reinterpret_cast<uint8_t*>(record.data()) + 8, static_cast<uint32_t>(target.size() * 2));
            record.append(reinterpret_cast<const char*>(target.data()), target.size() * 2);
        }
        std::lock_guard lock(mutex());
        ssscFileHandle h = handleOf(spec, a.FileID);
        ssscIoStatus io;
        if (!h || ssscNtSetInformationFile(h, &io, record.data(), static_cast<uint32_t>(record.size()), infoClass) < 0)
            return fail();
        return TRUE;
    }
    // A cleanup of a file whose delete is pending deletes it at its close.
    static BOOLEAN cleanup(__tmpmPolicySpecStruct* spec, const jmEntryView* e, __ssscOpenFileTableEntry*) {
        KR_JNL_DATA_AREA a;
        if (!area(e, &a)) return fail();
        if (!(a.ContextArg & 1)) return TRUE;
        std::lock_guard lock(mutex());
        ssscFileHandle h = handleOf(spec, a.FileID);
        const uint8_t deleteFile = 1;
        ssscIoStatus io;
        if (!h || ssscNtSetInformationFile(h, &io, &deleteFile, 1, kr::nt::FileDispositionInformation) < 0) return fail();
        return TRUE;
    }
    static BOOLEAN close(__tmpmPolicySpecStruct* spec, const jmEntryView* e, __ssscOpenFileTableEntry*) {
        KR_JNL_DATA_AREA a;
        if (!area(e, &a)) return fail();
        std::lock_guard lock(mutex());
        auto it = opens().find({spec, a.FileID});
        if (it == opens().end()) return fail();
        if (--it->second.Count) return TRUE;
        ssscNtClose(it->second.Handle);
        opens().erase(it);
        return TRUE;
    }
    // Closes what a task left open (at its end).
    static void forget(__tmpmPolicySpecStruct* spec) {
        std::lock_guard lock(mutex());
        for (auto it = opens().begin(); it != opens().end();) {
            if (it->first.first != spec) {
                ++it;
                continue;
            }
            ssscNtClose(it->second.Handle);
            it = opens().erase(it);
        }
    }

    static void install(scStoreTypeOpsStruct* t) {
        t->CreateFileIRPProcess = create;
        t->WriteIRPProcess = write;
        t->WriteRunProcess = writeRun;
        t->SetFileInfoIRPProcess = setInformation;
        t->CleanupIRPProcess = cleanup;
        t->CloseFileIRPProcess = close;
    }
};

}  // namespace sctest
