// Stage 1 on the source: the walk over every protected container, the
// optional prescan that counts what is to be done, and the container
// processors that describe each container in a QCache and offer it.
#include <cstring>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ps/ps.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smanalysis.h"
#include "service/sm/smstages.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/oq/oq.h"

namespace {

// Several of these share the value 4 but go to different places: findAllAbsolute is a find option
// given to FindOpen, transferVolumeRoot is an argument of TransferObject, and skipPrescan is a bit
// tested in the Flags of the common parameters. They can't be exchanged even though the numbers
// match.
enum : uint32_t {
    findContainersAbsolute = 5,
    findAllAbsolute = 4,
    findOpenForWriteSecurity = 0x88,
    transferVolumeRoot = 4,
    processorBufferBytes = 8248,
    skipPrescan = 4,
};

// NameLength counts one unit more than the text, so a length of 6 yields 5 characters. Null and
// zero lengths give an empty string; without the zero test the subtraction would produce a huge
// length.
std::u16string nameOf(const KRsfStorePathStruct* path) {
    if (!path || path->NameLength == 0) return {};
    return std::u16string(path->Name, path->NameLength - 1);
}
// Results vary in size with their name, so copies must use this figure and not
// sizeof(sfFindResults).
size_t resultBytes(const sfFindResults* r) { return sfFindResultsSize(r->LongName.NameLength); }

__piciScreenHandle walkScreen() { return _smGlobals.Stages[_smContainerWalkStage].PiciScreen; }

// A store find over one container that is closed whatever happens.
class Find {
public:
    // The buffer is made of uint64_t so that results are aligned on 8 bytes, and the element count
    // rounds up: 8248 bytes give 8248 / 8 + 1 = 1032 elements, or 8256 bytes, of which the store
    // is told only 8248.
    Find(__tmpmPolicySpec spec, KRsfStorePath path, oqQualHandle qual, uint32_t options, uint32_t bytes)
        : spec_(spec), buffer_(bytes / 8 + 1), bytes_(bytes) {
        // A throw from the constructor means that the destructor doesn't run, so FindClose is not
        // called for a find that was never opened.
        if (!spec->StoreTable || !spec->StoreTable->FindOpen) THROW(0x90271912);
        find_ = spec->StoreTable->FindOpen(path, qual, options, 0xFFFFFFFF, &sorted, spec);
    }
    // The destructor may run while another exception is unwinding, and an exception leaving it
    // would end the process. A failed close is therefore traced and dropped.
    ~Find() {
        try {
            spec_->StoreTable->FindClose(find_);
        } catch (...) {
            smTrace(walkScreen(), 0, u"__smContainerWalk: Error closing FindHandle\n");
        }
    }
    // A copy would close the same find handle a second time.
    Find(const Find&) = delete;
    Find& operator=(const Find&) = delete;
    // Returns a pointer into this object's own buffer, or null when the store has no more results.
    // The pointer holds good only until the next call or the end of the Find; whoever needs the
    // result longer must copy it.
    sfFindResults* next() {
        auto* r = reinterpret_cast<sfFindResults*>(buffer_.data());
        uint32_t used = 0;
        // No time limit (see the container analysis' find).
        const BOOLEAN found = first_ ? spec_->StoreTable->FindFirst(find_, r, bytes_, &used, nullptr)
                                     : spec_->StoreTable->FindNext(find_, r, bytes_, &used, nullptr);
        first_ = false;
        return found ? r : nullptr;
    }
    // FindOpen receives the address of this flag. containerProcess reads it after the listing to
    // decide whether the entries still need sorting, and FALSE is the starting value that leads to
    // a sort.
    BOOLEAN sorted = FALSE;

private:
    __tmpmPolicySpec spec_;
    sfFindHandle find_ = nullptr;
    std::vector<uint64_t> buffer_;
    uint32_t bytes_;
    bool first_ = true;
};

// Room for a result whose name is up to 260 characters longer than the
// scanned container's.
uint32_t walkBufferBytes(const KRsfStorePathStruct* container) { return 576 + 2u * container->NameLength; }

// The caller owns the returned path and must release it with sfspStorePathFree once no find uses
// it any more.
KRsfStorePath localRoot() {
    char16_t host[260] = {};
    csHostNameGet(host);
    return sfspStorePathCreate(NTSystemRooted, nullptr, host, nullptr);
}

// Turns a cancel into the smErrorCleanup exception. The handlers in this file treat that code as
// an orderly unwinding: they pass it on or end quietly, and don't report it through _smError.
void cancelCheck(__tmpmPolicySpec spec) {
    if (smCancelling(spec)) THROW(smErrorCleanup);
}

// Recursion depths, used only in trace messages. They are per thread, so walks of several tasks at
// once don't disturb each other's figures.
thread_local int walkDepth = 0;
thread_local int prescanDepth = 0;

// Adds one container to the stage's list, waiting while the task has too many entries outstanding.
// Outstanding is to-do minus done: with a ListMaxSize of 3, to-do 12 and done 9 must wait, while
// done 10 leaves 2 and lets the entry in. The subtraction is unsigned, so it stays right when the
// counters wrap.
void containerQueue(__tmpmPolicySpec spec, const sfFindResults* container) {
    _smPolicySpecMemory* m = smMemoryOf(spec);
    _smStage& st = _smGlobals.Stages[_smContainerWalkStage];
    for (;;) {
        if (smCancelling(spec)) {
            smTrace(st.PiciScreen, 0, u"__smContainerWalk(%d): policy being canceled (1), exiting ...\n", walkDepth);
            THROW(smErrorCleanup);
        }
        // The event is cleared before the counters are read. A signal that comes after the clear
        // then stays set and ends the wait below at once; clearing after the read could wipe out
        // the signal for a slot that had just come free.
        pismEventClear(_smGlobals.ContainerListNotFullEvent);
        const uint32_t todo = smAt(m->ContainerProcessToDoSeq).load(), done = smAt(m->ContainerProcessDoneSeq).load();
        if (todo - done < st.ListMaxSize) {
            _smListEntry* e = smListEntryMake(_smContainerWalkStage, _smListEntryWork, spec, 0, container,
                                              static_cast<uint16_t>(resultBytes(container)));
            // The counter moves only once the entry exists, so a failure in making it leaves no
            // gap in the numbers and no phantom outstanding entry. The entry carries the new
            // count, for example 13 when the counter stood at 12, and has it before it becomes
            // visible in the list.
            e->EntrySequenceCount = smAt(m->ContainerProcessToDoSeq).fetch_add(1) + 1;
            gslListInsert(st.List, gslPositionEnd, e);
            _smRescheduleEventSet();
            return;
        }
        smTrace(st.PiciScreen, 0, u"__smContainerWalk(%d): list full (%d - %d >= %d), waiting...\n", walkDepth, todo,
                done, st.ListMaxSize);
        // Bounded waits, so that a cancel is seen even when no processor
        // ever takes an entry again.
        pismEventWaitTimeoutArray(pismEventWaitForOne, 1000, 1, &_smGlobals.ContainerListNotFullEvent);
    }
}

void containerWalk(__tmpmPolicySpec spec, const sfFindResults* container) {
    // The depth is restored by a destructor so that it is also right when an exception leaves this
    // level.
    struct Depth {
        Depth() { ++walkDepth; }
        ~Depth() { --walkDepth; }
    } depth;
    // Works in pre-order: the container itself is queued before its sub-containers are looked for.
    // An error other than a cancel is handed to _smError at the level where it arose and not
    // rethrown, so a folder that can't be read doesn't by itself stop the walk of its siblings.
    __piciScreenHandle screen = walkScreen();
    KRsfStorePath path = const_cast<KRsfStorePath>(&container->LongName);
    smTrace(screen, 2, u"__smContainerWalk(%d): container <%s> found, adding to list\n", walkDepth,
            nameOf(path).c_str());
    TRY {
        containerQueue(spec, container);
        Find find(spec, path, spec->QualHandle, findContainersAbsolute, walkBufferBytes(path));
        smTrace(screen, 3, u"__smContainerWalk(%d): container <%s> scan started\n", walkDepth, nameOf(path).c_str());
        // The buffer is reused by the next read: each sub-container is
        // copied before the recursion.
        while (sfFindResults* r = find.next()) {
            _smErrorInject(_smContainerWalkErrorSrc2);
            if (smCancelling(spec)) {
                smTrace(screen, 0, u"__smContainerWalk(%d): policy being canceled (2)\n", walkDepth);
                THROW(smErrorCleanup);
            }
            // Dividing by 8 and adding 1 makes sure the last partial element is covered: 100 bytes
            // need 13 elements, which is 104 bytes. The copy must outlive the recursive call,
            // whose path points into it.
            std::vector<uint64_t> copy(resultBytes(r) / 8 + 1);
            std::memcpy(copy.data(), r, resultBytes(r));
            smTrace(screen, 2, u"__smContainerWalk(%d): recursing on container <%s>\n", walkDepth,
                    nameOf(&r->LongName).c_str());
            containerWalk(spec, reinterpret_cast<const sfFindResults*>(copy.data()));
            // The recursive call can return normally after handling an error of its own, so a
            // cancel is looked for again before the next result is read.
            if (smCancelling(spec)) {
                smTrace(screen, 0, u"__smContainerWalk(%d): policy being canceled (3)\n", walkDepth);
                THROW(smErrorCleanup);
            }
        }
        smTrace(screen, 2, u"__smContainerWalk(%d): container scan <%s> done\n", walkDepth, nameOf(path).c_str());
    } CATCH {
        if (CATCH_CODE == smErrorCleanup) {
            // The cleanup code is rethrown at each level until containerWalkBody catches it, which
            // closes the open finds on the way up.
            smTrace(screen, 1, u"__smContainerWalk(%d): cleanup executed, continuing ...\n", walkDepth);
            THROW_LAST;
        }
        _smError(u"__smContainerWalk: caught an error - aborting", CATCH_CODE, 0x902E240D, &spec->TaskParams.TaskID,
                 nullptr, screen);
    } END
}

void prescanWalk(__tmpmPolicySpec spec, const sfFindResults* container) {
    struct Depth {
        Depth() { ++prescanDepth; }
        ~Depth() { --prescanDepth; }
    } depth;
    __piciScreenHandle screen = walkScreen();
    // A cancel on entry returns without throwing. The caller makes its own check afterwards, at
    // its next result or in prescanThread, and throws there if results remain.
    if (smCancelling(spec)) {
        smTrace(screen, 0, u"__smPreScanWalk(%d): Policy cancelled1 - returning\n", prescanDepth);
        return;
    }
    KRsfStorePath path = const_cast<KRsfStorePath>(&container->LongName);
    smTrace(screen, 2, u"__smPreScanWalk(%d): <%s> entered\n", prescanDepth, nameOf(path).c_str());
    TRY {
        Find find(spec, path, spec->QualHandle, findAllAbsolute, walkBufferBytes(path));
        while (sfFindResults* r = find.next()) {
            smTrace(screen, 3, u"__smPreScanWalk(%d): found object <%s>\n", prescanDepth, nameOf(&r->LongName).c_str());
            _smErrorInject(_smPreScanWalkErrorSrc);
            // An object is counted by the level that finds it, before any descent, so a
            // sub-container must not count itself again on entry. The top containers have no such
            // level above them and are counted by prescanThread, with a size of 0.
            _smStatUpdate(spec, smStatPreScanWalk, 1, r->Size);
            if (smCancelling(spec)) {
                smTrace(screen, 0, u"__smPreScanWalk(%d): Policy cancelled2 - throwing\n", prescanDepth);
                THROW(smErrorCleanup);
            }
            // This flag marks a container; the others are counted but not descended into.
            // containerProcess uses the same bit to keep containers out of its byte total.
            if (r->Flags & 0x20) {
                std::vector<uint64_t> copy(resultBytes(r) / 8 + 1);
                std::memcpy(copy.data(), r, resultBytes(r));
                prescanWalk(spec, reinterpret_cast<const sfFindResults*>(copy.data()));
            }
        }
    } CATCH {
        if (CATCH_CODE == smErrorCleanup) {
            smTrace(screen, 1, u"__smPreScanWalk(%d): Caught cleanup - returning\n", prescanDepth);
            THROW_LAST;
        }
        smTrace(screen, 0, u"__smPreScanWalk(%d): Caught an error\n", prescanDepth);
        _smError(u"__smPreScanWalk: error info\n", CATCH_CODE, 0x902E2411, &spec->TaskParams.TaskID, nullptr, screen);
    } END
}

// "__smContainerPreScanThread": holds its own task reference, which the
// task's cancel waits for.
void prescanThread(__tmpmPolicySpec spec) {
    __piciScreenHandle screen = walkScreen();
    smTrace(screen, 1, u"__smContainerPreScanThread: entered ...\n");
    _smStatUpdate(spec, smStatPreScanBegin, 0, 0);
    // Declared outside the TRY so that it can be freed after success and failure alike. It stays
    // null if localRoot throws. The find that uses the path is local to the TRY block and so is
    // closed before the path is freed.
    KRsfStorePath root = nullptr;
    TRY {
        root = localRoot();
        Find top(spec, root, spec->QualHandle, findContainersAbsolute, walkBufferBytes(root));
        _smErrorInject(_smPrescanThreadErrorSrc1);
        while (sfFindResults* r = top.next()) {
            std::vector<uint64_t> copy(resultBytes(r) / 8 + 1);
            std::memcpy(copy.data(), r, resultBytes(r));
            // The inner TRY confines an error to one top container, after which the loop goes on
            // with the next. Only a cancel is passed to the outer handler, which ends the scan
            // without reporting an error.
            TRY {
                _smStatUpdate(spec, smStatPreScanWalk, 1, 0);
                _smErrorInject(_smPrescanThreadErrorSrc2);
                prescanWalk(spec, reinterpret_cast<const sfFindResults*>(copy.data()));
                cancelCheck(spec);
            } CATCH {
                if (CATCH_CODE == smErrorCleanup) {
                    smTrace(screen, 1, u"__smContainerPreScanThread: top level - cleaning up\n");
                    THROW_LAST;
                }
                _smError(u"__smContainerPreScanThread: top level - caught an error\n", CATCH_CODE, 0x902E240F,
                         &spec->TaskParams.TaskID, nullptr, screen);
            } END
        }
    } CATCH {
        if (CATCH_CODE != smErrorCleanup)
            _smError(u"__smContainerPreScanThread: caught an error - aborting\n", CATCH_CODE, 0x902E240C,
                     &spec->TaskParams.TaskID, nullptr, screen);
    } END
    if (root) sfspStorePathFree(root);
    // The outer handler doesn't rethrow, so the end of the prescan is also recorded after a cancel
    // or an error.
    _smStatUpdate(spec, smStatPreScanDone, 0, 0);
    smTrace(screen, 1, u"__smContainerPreScanThread: done\n");
    smTrace(screen, 1, u"__smContainerPreScanThread: done pol %x\n", smAddr(spec));
    // Gives back the reference that containerWalkBody took for this thread. It must stay the last
    // use of spec, since the task may be gone once its reference is dropped.
    smTaskDereference(spec);
}

// The body of "__smContainerWalkThread".
void containerWalkBody(__tmpmPolicySpec spec) {
    __piciScreenHandle screen = walkScreen();
    smTrace(screen, 1, u"__smContainerWalkThread: entered ...\n");
    // This reference keeps the task alive for the walk and is paired with the smTaskDereference at
    // the end of the function.
    smAt(smMemoryOf(spec)->PolicyReferenceCount).fetch_add(1);
    _smStatUpdate(spec, smStatContainerWalkBegin, 0, 0);
    KRsfStorePath root = nullptr;
    TRY {
        uint32_t lastRun = 0;
        std::memcpy(&lastRun, spec->TaskParams.U.Replication.SyncData, sizeof lastRun);
        const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
        if (lastRun) {
            // A last-run value other than zero decides first, whatever the flags say. Without one,
            // the skipPrescan bit suppresses the prescan: Flags of 6 skips it, Flags of 3 does
            // not. When there are no common parameters the prescan runs.
            smTrace(screen, 1, u"__smContainerWalkThread: using last run information\n");
            _smStatUpdate(spec, smStatGetLastRunInfo, 0, 0);
        } else if (common && (common->Flags & skipPrescan)) {
            smTrace(screen, 1, u"__smContainerWalkThread: no pre-scan (disabled)\n");
        } else {
            smTrace(screen, 1, u"__smContainerWalkThread: no last run information, starting pre-scan\n");
            // The reference is taken before the thread starts, because this walk could finish and
            // drop its own before the new thread gets to run. If the thread can't be started,
            // nobody else would give the reference back, so the handler does so and rethrows,
            // which also ends the walk before any container is queued.
            smAt(smMemoryOf(spec)->PolicyReferenceCount).fetch_add(1);
            // A thread of the base library: it has the error information
            // and context that the walk's status reports attach to.
            TRY {
                pitThreadBegin([](void* task) { prescanThread(static_cast<__tmpmPolicySpec>(task)); }, 0, spec,
                               u"SM PreScan");
            } CATCH {
                smTaskDereference(spec);
                THROW_LAST;
            } END
        }
        root = localRoot();
        Find top(spec, root, spec->QualHandle, findContainersAbsolute, walkBufferBytes(root));
        smTrace(screen, 2, u"__smContainerWalkThread: container scan started\n");
        while (sfFindResults* r = top.next()) {
            std::vector<uint64_t> copy(resultBytes(r) / 8 + 1);
            std::memcpy(copy.data(), r, resultBytes(r));
            const auto* c = reinterpret_cast<const sfFindResults*>(copy.data());
            smTrace(screen, 1, u"__smContainerWalkThread: container <%s> found, walking it ...\n",
                    nameOf(&c->LongName).c_str());
            _smErrorInject(_smContainerWalkErrorSrc1);
            const std::u16string volumePath = nameOf(&c->LongName);
            // Cuts the name down to start at the character before the first colon: \\srv\C: has
            // its colon at index 7, so the result is C:. A name without a colon, or with one in
            // first place, is used whole; for the latter, colon - 1 would wrap round and substr
            // would throw.
            const size_t colon = volumePath.find(u':');
            const std::u16string rooted = colon == std::u16string::npos || colon == 0 ? volumePath
                                                                                     : volumePath.substr(colon - 1);
            // The exclusion state governs only the TransferObject call for the volume's root. The
            // volume is walked in either case, and the root is handed over before its first
            // container is queued.
            if (oqPathStateGet(spec->StrictQualHandle, nullptr, rooted.c_str(), nullptr, nullptr) !=
                    oqStateWickedExcluded &&
                spec->StoreTable->TransferObject)
                spec->StoreTable->TransferObject(spec, const_cast<KRsfStorePath>(&c->LongName), transferVolumeRoot, 0);
            containerWalk(spec, c);
            // Stops a cancelled task before the next volume and before the last entry is queued.
            // That entry is added only when the loop ends without an exception; it takes the next
            // sequence number, so it follows the task's containers, and it doesn't wait for room
            // in the list.
            cancelCheck(spec);
        }
        _smStage& st = _smGlobals.Stages[_smContainerWalkStage];
        _smListEntry* last = smListEntryMake(_smContainerWalkStage, _smListEntryLast, spec, 0, nullptr, 0);
        last->EntrySequenceCount = smAt(smMemoryOf(spec)->ContainerProcessToDoSeq).fetch_add(1) + 1;
        gslListInsert(st.List, gslPositionEnd, last);
        _smRescheduleEventSet();
        smTrace(screen, 1, u"__smContainerWalkThread: last entry queued - container scan done\n");
    } CATCH {
        if (CATCH_CODE == smErrorCleanup)
            smTrace(screen, 1, u"__smContainerWalkThread: cleaning up ...\n");
        else
            _smError(u"__smContainerWalkThread: caught an error", CATCH_CODE, 0x902E2405, &spec->TaskParams.TaskID,
                     nullptr, screen);
    } END
    if (root) sfspStorePathFree(root);
    // Reached on success, cancel and error alike, as the handler above doesn't rethrow.
    _smStatUpdate(spec, smStatContainerWalkDone, 0, 0);
    smTaskDereference(spec);
}

// One container of a task described in its QCache, checksummed and
// offered to the target until the target takes it.
void containerProcess(_smStagePass& pass) {
    __tmpmPolicySpec spec = pass.Task;
    _smStage& st = _smGlobals.Stages[_smContainerWalkStage];
    // The QCache arrives with the pass, and this function must destroy it when the task's last
    // entry is processed or when describing the container fails. Once the offer loop begins, it no
    // longer touches the object.
    KRruqmQCacheHandle q = pass.QCache;
    // The last entry was made without a container, so it must return before the container fields
    // below are read. It gets the dummy path, is filed like the others and is then destroyed, with
    // nothing listed or offered.
    if (pass.Entry->EntryType == _smListEntryLast) {
        ruqmQCacheContainerSet(q, _smGlobals.DummyStorePath);
        smContainerQCacheFile(pass);
        smTrace(st.PiciScreen, 1, u"__smContainerProcessThread: Last QCache allocated for policy %x\n", smAddr(spec));
        ruqmQCacheDestroy(q);
        return;
    }
    const sfFindResults* container = pass.Entry->U.ContainerWalk.Container;
    KRsfStorePath path = const_cast<KRsfStorePath>(&container->LongName);
    ruqmQCacheContainerSet(q, path);
    smContainerQCacheFile(pass);
    // Filled in only after the listing and any sort, so that it describes the entries in their
    // final order. It lives outside the TRY because the offer loop below sends it.
    uint32_t checksum = 0;
    TRY {
        cancelCheck(spec);
        {
            // The folder's scan time is when its listing began: a change
            // made while it is read may be missing from it. It is recorded
            // before the listing: a rename within the folder while it is
            // read can leave both names out of it (the directory's order
            // moves under the reader), and the data source sends such an
            // object with its rename only when it finds the folder listed
            // since before the rename.
            uint64_t listedFrom = 0;
            pidt64BitTimeGet(&listedFrom);
            scDirScannedAdd(spec, path, listedFrom);
            Find find(spec, path, spec->StrictQualHandle, findOpenForWriteSecurity, processorBufferBytes);
            smTrace(st.PiciScreen, 1, u"__smContainerProcessThread(%d): Scanning container <%s>\n", pass.Thread,
                    nameOf(path).c_str());
            while (sfFindResults* r = find.next()) {
                smTrace(st.PiciScreen, 3, u"__smContainerProcessThread: Adding <%s> to QCache <%d>\n",
                        nameOf(&r->LongName).c_str(), q->ContainerID);
                // The entry is allocated at the result's own size, not the buffer's, and copied at
                // once because the next read overwrites the buffer.
                std::memcpy(ruqmQCacheEntryAllocate(q, static_cast<uint32_t>(resultBytes(r))), r, resultBytes(r));
                // Sub-containers count as objects but add no bytes: files of 100 and 50 bytes and
                // one subfolder make 3 objects and 150 bytes.
                q->ObjectsInContainer += 1;
                if (!(r->Flags & 0x20)) q->BytesInContainer += r->Size;
                cancelCheck(spec);
                _smErrorInject(_smContainerProcessThreadErrorSrc);
            }
            if (!find.sorted || _smGlobals.QCacheAlwaysSort) ruqmQCacheSort(q, __smQCacheEntryNameCompare);
        }
        checksum = __smQCacheChecksumGenerate(q);
        _smStatUpdate(spec, smStatContainerProcessThread, q->ObjectsInContainer, q->BytesInContainer);
    } CATCH {
        smTrace(st.PiciScreen, 1, u"__smContainerProcessThread (catch): deleting QCache ...\n");
        ruqmQCacheDestroy(q);
        THROW_LAST;
    } END
    // From here the QCache is the task's until the pipeline settles it: once
    // the offer is accepted, the target's answer may destroy it at any time.
    const uint32_t containerID = q->ContainerID;
    // Repeats the offer until it is accepted or the task is cancelled. Acceptance is tested first,
    // so an offer that was taken is not turned into a cancel here. Only containerID, path and
    // checksum may be used from this point, not q; that is why the ID was copied beforehand.
    for (;;) {
        const BOOLEAN accepted = _smContainerToObject_c(spec, containerID, path, checksum);
        _smErrorInject(_smContainerProcessThreadErrorSrc1);
        if (accepted) break;
        cancelCheck(spec);
        smTrace(st.PiciScreen, 2, u"__smContainerProcessThread: _smContainerToObject queue <%s> rejected, pausing ...\n",
                nameOf(path).c_str());
        // Spaces out the repeated offers: two refusals followed by an acceptance mean three calls
        // and two pauses. A cancel that arrives during a pause is noticed only after the next
        // offer has been refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(st.QueueDelay));
    }
    smTrace(st.PiciScreen, 1, u"__smContainerProcessThread: _smContainerToObject <%s> queued <%d>\n",
            nameOf(path).c_str(), containerID);
    // Moves the synchronization journal on, so that the target sees the
    // task live while the offer is worked through.
    sfNullEntryWrite(spec);
}

}  // namespace

// Both functions are local to this file, so they reach the stage machinery only through these two
// registrations: one for the thread that walks, one for the work on each queued entry.
void smContainerWalkStageInstall() {
    _smContainerWalkBodySet(containerWalkBody);
    _smStageWorkSet(_smContainerWalkStage, containerProcess);
}

void smStagesInstall() {
    // The partner's calls of the four procedures reach these bodies.
    csModuleEntries._smContainerToObject_s = _smContainerToObject_s;
    // The table gets the _s procedures, which answer a partner's calls, whereas containerProcess
    // makes its offer through the _c form.
    csModuleEntries._smObjectsAnalyze_s = _smObjectsAnalyze_s;
    csModuleEntries._smObjectToRegion_s = _smObjectToRegion_s;
    csModuleEntries._smRegionsAnalyze_s = _smRegionsAnalyze_s;
    smContainerWalkStageInstall();
    smContainerStageInstall();
    smObjectStageInstall();
    smRegionStagesInstall();
}
