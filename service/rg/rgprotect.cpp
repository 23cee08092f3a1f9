// The protection thread of a source registry task: every machine key and
// the service user's hive saved and sent as hive objects, every listed
// user's hive sent from its place, then the task's synchronization
// reported complete; and its cancel.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx.h"
#include "service/ec/sm/ecsm.h"
#include "service/rg/rg_internal.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"

using namespace rgi;

namespace {

// A task runs on one thread started by rgProtectStart: it takes the journal, lists the hives and
// the profiles, then handles them one by one. Machine hives pass through a temporary export in
// TempDir, while profile hives are sent straight from where they lie. Two flags in the task memory
// tie the thread to its callers: DestSyncComplete lets it leave its final wait, and ThreadComplete
// says it is done with the task. rgProtectCancel sets the first and waits for the second, so
// rgProtectStart must have reset both before the thread runs.
constexpr std::u16string_view kMachine = u"\\REGISTRY\\MACHINE";
constexpr std::u16string_view kUser = u"\\REGISTRY\\USER";
constexpr std::u16string_view kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// A user's hive below the home folder that a profile's image path names.
constexpr std::string_view kProfileHive = "/.config/korrind/registry/hive.krreg";

// Name is the full registry path with its \REGISTRY prefix, which hiveSaveAndXmt strips again to
// find the root and the key.
struct HiveEntry {
    std::u16string Name;
    uint32_t Kind;  // 1 machine or default user, 2 another user
};
// ImagePath is the value as stored: %SystemRoot% is not yet expanded, and it is empty when the
// value could not be read as text.
struct ProfileEntry {
    std::u16string Sid;
    std::u16string ImagePath;
};

// Lives on the stack of rgProtectStart, which may return only once Taken is true; by then the
// thread has copied Spec.
struct StartBlock {
    __tmpmPolicySpecStruct* Spec;
    std::atomic<bool> Taken{false};
};

// The details are attached before the throw so that the error carries them to whoever reports it.
[[noreturn]] void registryFail(uint32_t code, kr::reg::Status st, std::u16string_view key) {
    gseaAttachNumber(KRgseaNTError, windowsError(st));
    gseaAttachText(KRgseaRegistryKey, key);
    THROW(code);
}

// The machine hive's top-level keys stand for the machine hives.
std::vector<HiveEntry> hiveListGet() {
    std::vector<std::u16string> keys;
    kr::reg::Status st = kr::reg::Hive(kr::reg::Root::LocalMachine).subkeys(u"", keys);
    if (st != kr::reg::Status::Ok) registryFail(rgErrorKeyOpen, st, kMachine);
    std::vector<HiveEntry> list;
    for (const std::u16string& key : keys)
        if (!keyNeverSaved(key)) list.push_back({std::u16string(kMachine) + u"\\" + key, 1});
    // The default user's hive does not come from the key listing, so it is appended by hand, with
    // kind 1 so that hiveSaveAndXmt does not skip it.
    list.push_back({std::u16string(kUser) + u"\\.DEFAULT", 1});
    return list;
}

std::vector<ProfileEntry> profileListGet() {
    kr::reg::Hive machine(kr::reg::Root::LocalMachine);
    std::vector<std::u16string> sids;
    kr::reg::Status st = machine.subkeys(kProfileList, sids);
    // No profile list simply means no user hives to send; any other failure ends the task.
    if (st == kr::reg::Status::KeyNotFound) return {};
    if (st != kr::reg::Status::Ok) registryFail(rgErrorKeyOpen, st, kProfileList);
    std::vector<ProfileEntry> list;
    for (const std::u16string& sid : sids) {
        kr::reg::Value value;
        std::u16string image;
        // At most 2000 bytes of the value; a missing one leaves no path,
        // and the profile is skipped as not found.
        if (machine.getValue(std::u16string(kProfileList) + u"\\" + sid, u"ProfileImagePath", value) ==
                kr::reg::Status::Ok &&
            (value.type == kr::reg::Type::Sz || value.type == kr::reg::Type::ExpandSz))
            image = value.text.substr(0, 1000);
        list.push_back({sid, image});
    }
    return list;
}

struct StorePathFree {
    void operator()(KRsfStorePathStruct* p) const { sfspStorePathFree(p); }
};

// The store path is owned here and freed on return as well as on a throw.
void send(__tmpmPolicySpecStruct* spec, const std::string& file) {
    std::unique_ptr<KRsfStorePathStruct, StorePathFree> path(
        sfspStorePathCreate(1, kr::fs::fromOs(file).c_str(), nullptr, nullptr));
    if (!spec->StoreTable || !spec->StoreTable->TransferObject) {
        gseaAttachNumber(KRgseaNTError, 50);  // not supported
        gseaAttachText(KRgseaRegistryKey, kr::fs::fromOs(file));
        THROW(rgErrorKeySave);
    }
    spec->StoreTable->TransferObject(spec, path.get(), sfTTypeHive, 0);
}

// Removes the saved copy however the send ended: it holds the registry's
// secrets.
struct FileRemove {
    std::string Path;
    ~FileRemove() { ::unlink(Path.c_str()); }
};

// Exports one key to a temporary file and sends that. For "\REGISTRY\MACHINE\SOFTWARE" the root is
// the local machine, the key "SOFTWARE", and the file SOFTWARE plus six unique characters in
// TempDir. A name under neither prefix is passed over silently.
void hiveSaveAndXmt(__tmpmPolicySpecStruct* spec, const HiveEntry& entry) {
    rgRootKey root;
    std::u16string_view prefix;
    if (entry.Name.find(kMachine) != std::u16string::npos) {
        root = rgRootLocalMachine;
        prefix = kMachine;
    } else if (entry.Name.find(kUser) != std::u16string::npos) {
        if (entry.Kind != 1) return;
        root = rgRootUsers;
        prefix = kUser;
    } else {
        return;
    }
    // The extra 1 skips the backslash after the prefix: "\REGISTRY\USER" has 14 characters, so the
    // key of "\REGISTRY\USER\.DEFAULT" starts at 15 and is ".DEFAULT".
    std::u16string key = entry.Name.substr(entry.Name.find(prefix) + prefix.size() + 1);
    // Only the file name loses the leading dot; the save below still needs the real key name.
    // receivedNameCheck relies on this form when the file comes back, accepting "DEFAULT" with or
    // without six more characters.
    std::u16string base = !key.empty() && key[0] == u'.' ? key.substr(1) : key;
    std::string file = g.TempDir + "/" + kr::fs::toOs(base) + "XXXXXX";
    int fd = ::mkstemp(file.data());
    if (fd < 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(errno));
        gseaAttachText(KRgseaRegistryKey, key);
        THROW(rgErrorKeySave);
    }
    ::close(fd);
    // Set up before the save, so that a failed export also leaves no file behind.
    FileRemove remove{file};
    __rgKeySave(root, key, file);
    send(spec, file);
}

// A directory does not count, which matters when profileSaveAndXmt tests the bare image path,
// usually a home folder.
bool isFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Looks for the hive below the image path first, then takes the image path itself if it is a file.
// A profile with neither is skipped, but a failed send is thrown on and ends the whole run. The
// user's own file is sent, so nothing is removed afterwards.
void profileSaveAndXmt(__tmpmPolicySpecStruct* spec, const ProfileEntry& entry) {
    std::u16string image = entry.ImagePath;
    constexpr std::u16string_view kRoot = u"%SystemRoot%";
    // The comparison ignores case, and only a leading %SystemRoot% is replaced:
    // "%systemroot%\Profiles\x" becomes the root path followed by "\Profiles\x".
    if (image.size() >= kRoot.size() && kr::u16iequal(std::u16string_view(image).substr(0, kRoot.size()), kRoot))
        image = kr::fs::fromOs(kr::rootPath()) + image.substr(kRoot.size());
    std::string home = image.empty() ? std::string() : kr::fs::toOs(image);
    std::string file = home.empty() ? std::string() : home + std::string(kProfileHive);
    if (!isFile(file)) {
        trace(u"__rgProfileSaveAndXmt: Image Path does not exist %s\n", kr::fs::fromOs(file));
        file = home;
        trace(u"__rgProfileSaveAndXmt: Looking for a V3.51 path: %s\n", kr::fs::fromOs(file));
        if (!isFile(file)) {
            trace(u"__rgProfileSaveAndXmt: No profile found - skipping entry\n");
            return;
        }
    }
    TRY {
        send(spec, file);
    } CATCH {
        trace(u"__rgProfileSaveAndXmt: attempt to save profile %s failed 0x%x\n", entry.Sid, CATCH_CODE);
        THROW_LAST;
    } END
}

// Called before each object, so this test stops the run between objects and not in the middle of
// one. The status is a plain field that other threads may change, hence the atomic access.
void cancelledTest(__tmpmPolicySpecStruct* spec) {
    if (std::atomic_ref<uint32_t>(spec->CurrentStatus).load() == tmpmPolicyStatusCanceling) THROW(rgErrorCancelled);
}

void protectThread(void* argument) {
    auto* start = static_cast<StartBlock*>(argument);
    __tmpmPolicySpecStruct* spec = start->Spec;
    __rgTaskMemory& m = memoryOf(spec);
    trace(u"__rgProtectThread: entered for task %x...\n", addr(spec));
    start->Taken.store(true);  // the block is the starter's: not touched again
    bool journalHeld = false;
    TRY {
        hookCall(rgHooks.ntssSyncJournalGet, spec);
        journalHeld = true;
        std::vector<HiveEntry> hives = hiveListGet();
        std::vector<ProfileEntry> profiles = profileListGet();
        for (const HiveEntry& hive : hives) {
            cancelledTest(spec);
            hiveSaveAndXmt(spec, hive);
        }
        for (const ProfileEntry& profile : profiles) {
            cancelledTest(spec);
            profileSaveAndXmt(spec, profile);
        }
        trace(u"__rgProtectThread: task %x writing sync phase complete journal entry ...\n", addr(spec));
        hookCall(rgHooks.ntssSynchronizationCompleteNotify, spec);
        trace(u"__rgProtectThread: task %x stopping synchronization ...\n", addr(spec));
        journalHeld = false;
        hookCall(rgHooks.ntssSyncJournalRelease, spec);
        hookCall(rgHooks.smRegProtectSyncDone, spec);
        trace(u"__rgProtectThread: task %x notifying TM that sync is complete ...\n", addr(spec));
        if (spec->TaskSyncCompleteFunc) spec->TaskSyncCompleteFunc(&spec->TaskParams.TaskID);
        while (!flag(m.DestSyncComplete).load()) pitDelay(100);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        errorPrint(u"__rgProtectThread:  failed", code);
        TRY {
            if (code != rgErrorCancelled) ecsmStatusSet(&spec->TaskParams.U.Replication.JobDescriptor, code, FALSE);
            if (journalHeld) {
                // Reached only if the failure came while the journal was held. The normal path
                // clears journalHeld before its own release, so the journal is not released twice.
                if (spec->TaskSyncCompleteFunc) spec->TaskSyncCompleteFunc(&spec->TaskParams.TaskID);
                hookCall(rgHooks.ntssSynchronizationCompleteNotify, spec);
                hookCall(rgHooks.ntssSyncJournalRelease, spec);
            }
        } CATCH {
        } END
    } END
    trace(u"__rgProtectThread: task %x setting thread complete & exiting ...\n", addr(spec));
    // Must stay the thread's last use of the task: rgProtectCancel returns as soon as it sees this
    // flag. It is set after success and failure alike, or a cancel would wait forever.
    flag(m.ThreadComplete).store(TRUE);
}

}  // namespace

// Both flags are reset before the thread exists, since a later reset could wipe out what the
// thread or a cancel has set. If the thread cannot be started, ThreadComplete is set again so that
// a later cancel does not wait for it.
void rgProtectStart(__tmpmPolicySpecStruct* spec) {
    __rgTaskMemory& m = memoryOf(spec);
    flag(m.DestSyncComplete).store(FALSE);
    flag(m.ThreadComplete).store(FALSE);
    StartBlock start{spec};
    TRY {
        pitThreadBegin(protectThread, 0, &start, u"__rgProtectThread");
    } CATCH {
        flag(m.ThreadComplete).store(TRUE);
        THROW_LAST;
    } END
    while (!start.Taken.load()) pitDelay(100);
    trace(u"rgProtectStart: started for policy %x\n", addr(spec));
}

// Blocks until the protection thread has ended, so that thread must not call it. A failed cancel
// of the session's transfers is only printed, because the thread must still be waited for. The
// task's status is not changed here: unless it is already canceling, the thread works through its
// remaining objects first.
void rgProtectCancel(__tmpmPolicySpecStruct* spec) {
    trace(u"rgProtectCancel: entered for task 0x%x\n", addr(spec));
    TRY {
        TRY {
            KRcsHandle* session = spec->TaskParams.U.Replication.PartnerHandle;
            if (session && *session) csFullFilesTaskCancel(*session, &spec->TaskParams.TaskID);
        } CATCH {
            errorPrint(u"rgProtectCancel: csFullFilesTaskCancel failed", CATCH_CODE);
        } END
        if (spec->ComponentMemory.Replication.SourceMachine) {
            __rgTaskMemory& m = memoryOf(spec);
            flag(m.DestSyncComplete).store(TRUE);
            while (!flag(m.ThreadComplete).load()) pitDelay(100);
        }
    } CATCH {
        errorPrint(u"rgProtectCancel: caught an error", CATCH_CODE);
        THROW_LAST;
    } END
}

void rgPolicyCancel(__tmpmPolicySpecStruct* spec) { rgProtectCancel(spec); }
// Stopping also cancels the session's transfers for the task and waits for the thread, exactly as
// a cancel does.
void rgProtectStop(__tmpmPolicySpecStruct* spec) { rgProtectCancel(spec); }
