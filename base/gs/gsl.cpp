/*
 * Keeps doubly linked lists of records, each with a header directly before the data address that
 * callers hold. Operations given such an address step back to the header, check its signature for
 * the state they need, and change the links under the list's lock if it has one. In a bounded
 * list, a semaphore counts the free places: adding takes one before locking, deleting and removing
 * give one back after unlocking. An event wakes readers that wait for a record in a synchronized
 * list. Records from gslListRecordAllocate or gslListRemove belong to the caller until they are
 * inserted or freed.
 */
#include "base/gs/gsl.h"

#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint32_t kNotARecord = 0x90010C03;
constexpr uint32_t kTag = KR_TAG("gsl ");
constexpr pismTimeOut kForever = 2147483647;

// Plain pointer arithmetic: the data must be an address that this module returned, or the header
// read there is meaningless.
__gslListRecord* recordOf(void* data) {
    return reinterpret_cast<__gslListRecord*>(static_cast<uint8_t*>(data) - sizeof(__gslListRecord));
}

void* dataOf(__gslListRecord* record) {
    // Null stays null, so running off either end of a list reaches the caller as a null pointer.
    return record ? reinterpret_cast<uint8_t*>(record) + sizeof(__gslListRecord) : nullptr;
}

// The count invariant; a breach is reported and the operation goes on.
void checkCount(__gslListHandle list) {
    if ((list->CountOfRecords == 0) != (list->FirstRecord == nullptr))
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
}

[[noreturn]] void notARecord(__gslListHandle list) {
    // The name is attached before the throw so that it travels with the error. The list may be
    // null, as gslListRemovedRecordFree has none to give.
    if (list && list->ListName) gseaAttachText(KRgseaListName, list->ListName);
    THROW(kNotARecord);
}

__gslListRecord* recordWith(__gslListHandle list, void* data, uint32_t signature) {
    if (!data) notARecord(list);
    __gslListRecord* record = recordOf(data);
    // The signature tells whether a record is linked, not in which list, so the caller has to pass
    // the list that holds it.
    if (record->Signature != signature) notARecord(list);
    return record;
}

// The list lock for a scope; nothing for an unsynchronized list.
class ListLock {
public:
    explicit ListLock(__gslListHandle list) : mutex_(list->ListLockMutex) {
        if (mutex_) pismMutexWait(mutex_);
    }
    ~ListLock() { release(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
    void release() {
        if (mutex_) pismMutexSignal(mutex_);
        // Cleared so that the destructor does not signal the mutex a second time after an early
        // release.
        mutex_ = nullptr;
    }

private:
    __pismMutex mutex_;
};

// Positions are unsigned: a walk that runs off the end finds none.
__gslListRecord* recordAt(__gslListHandle list, uint32_t position) {
    // Here the end means the last record, while adding at the end means after it. In a list of
    // three, position 2 is the last record and position 3 finds none, so adding at 3 appends.
    if (position == gslPositionEnd) return list->LastRecord;
    __gslListRecord* record = list->FirstRecord;
    for (uint32_t i = 0; i < position && record; ++i) record = record->NextRecord;
    return record;
}

// Links before `anchor`, or at the end without one.
void link(__gslListHandle list, __gslListRecord* record, __gslListRecord* anchor) {
    if (!anchor) {
        record->PrevRecord = list->LastRecord;
        record->NextRecord = nullptr;
        if (list->LastRecord)
            list->LastRecord->NextRecord = record;
        else
            list->FirstRecord = record;
        list->LastRecord = record;
    } else {
        record->NextRecord = anchor;
        record->PrevRecord = anchor->PrevRecord;
        if (anchor->PrevRecord)
            anchor->PrevRecord->NextRecord = record;
        else
            list->FirstRecord = record;
        // Changed last, because the lines above still need the anchor's old predecessor.
        anchor->PrevRecord = record;
    }
    // A newly made record gets its signature only here, so recordWith refuses it until it is
    // linked.
    record->Signature = gslSignatureLinked;
    ++list->CountOfRecords;
}

// Leaves the record's own links and signature alone; each caller settles them: a move links it
// again, a delete clears the signature, a remove resets both.
void unlink(__gslListHandle list, __gslListRecord* record) {
    if (record->PrevRecord)
        record->PrevRecord->NextRecord = record->NextRecord;
    else
        list->FirstRecord = record->NextRecord;
    if (record->NextRecord)
        record->NextRecord->PrevRecord = record->PrevRecord;
    else
        list->LastRecord = record->PrevRecord;
    --list->CountOfRecords;
}

char16_t* nameCopy(const char16_t* name) {
    // Counts the terminator too: a name of 2 units copies 3, which is 6 bytes.
    const size_t units = kr::u16len(name) + 1;
    auto* copy = static_cast<char16_t*>(pimMallocEx(units * sizeof(char16_t), FALSE, kTag));
    std::memcpy(copy, name, units * sizeof(char16_t));
    return copy;
}

// Add and insert: `inserted` is the record of gslListInsert, else a record
// of `size` bytes is made from `data`.
void* addRecord(__gslListHandle list, uint32_t position, const void* data, uint16_t size,
                __gslListRecord* inserted) {
    // Null for an unbounded list. On a full list the wait lasts until a record leaves, and taking
    // one out needs the lock, so waiting while holding it would block both sides.
    __pismSemaphore place = list->ListMaxSizeSemaphore;
    if (place) pismSemaphoreWait(place, kForever);  // before the lock: never wait under it
    __gslListRecord* record = nullptr;
    TRY {
        ListLock lock(list);
        checkCount(list);
        __gslListRecord* anchor = position == gslPositionEnd ? nullptr : recordAt(list, position);
        if (inserted) {
            // A record still linked somewhere would corrupt both lists.
            if (inserted->Signature != gslSignatureUnlinked) notARecord(list);
            record = inserted;
            record->RecordSize = 0;
        } else {
            // Without data, the allocation is asked to zero the record, so the caller gets an
            // empty one to fill in.
            record = static_cast<__gslListRecord*>(pimMallocEx(sizeof(__gslListRecord) + size, !data, kTag));
            if (data) std::memcpy(dataOf(record), data, size);
            record->RecordSize = size;
        }
        link(list, record, anchor);
    } CATCH {
        record = nullptr;
        if (place) pismSemaphoreSignal(place);
        THROW_LAST;
    } END
    if (record && list->ListAddEvent) pismEventSet(list->ListAddEvent);
    return dataOf(record);
}

}  // namespace

__gslListHandle gslListCreate(const char16_t* name, BOOLEAN synchronized) {
    // A bound of 0 creates no semaphore, so the list grows without a limit.
    return gslBoundedListCreate(name, synchronized, 0);
}

__gslListHandle gslBoundedListCreate(const char16_t* name, BOOLEAN synchronized, uint32_t bound) {
    // The fields are not set one by one: the cleanup below relies on handles that were not yet
    // opened being null.
    auto* list = static_cast<__gslListHandle>(pimMallocEx(sizeof(__gslListHeader), TRUE, kTag));
    TRY {
        if (name) list->ListName = nameCopy(name);
        if (bound) list->ListMaxSizeSemaphore = pismSemaphoreOpen(bound);
        if (synchronized) {
            list->ListAddEvent = pismEventOpen(nullptr, FALSE, TRUE);
            // Opened last, so that a failure at any step leaves no mutex for the cleanup to close.
            list->ListLockMutex = pismMutexOpen(nullptr, FALSE);
        }
    } CATCH {
        if (list->ListAddEvent) pismEventClose(list->ListAddEvent);
        if (list->ListMaxSizeSemaphore) pismSemaphoreClose(list->ListMaxSizeSemaphore);
        pimFree(list->ListName);
        pimFree(list);
        list = nullptr;
        THROW_LAST;
    } END
    return list;
}

void* gslListAdd(__gslListHandle list, uint32_t position, const void* data, uint16_t size) {
    // A size of 0 is raised to 1, so every record made here has at least one byte of data.
    return addRecord(list, position, data, size ? size : 1, nullptr);
}

void* gslListInsert(__gslListHandle list, uint32_t position, void* data) {
    // Tested before recordOf, which would turn null into a nonzero address that no longer looks
    // like null.
    if (!data) notARecord(list);
    return addRecord(list, position, nullptr, 0, recordOf(data));
}

void* gslListRecordAllocate(uint16_t size) {
    auto* record = static_cast<__gslListRecord*>(pimMallocEx(sizeof(__gslListRecord) + size, FALSE, kTag));
    // Marks the record as insertable; gslListInsert accepts no other signature. Its links are
    // unset until it is linked.
    record->Signature = gslSignatureUnlinked;
    record->RecordSize = size;
    return dataOf(record);
}

void* gslListGetAbsolute(__gslListHandle list, uint32_t position, uint32_t wait) {
    for (;;) {
        __gslListRecord* record;
        {
            ListLock lock(list);
            checkCount(list);
            record = recordAt(list, position);
            // The event is only a hint: cleared by a reader that found
            // nothing, set by every add, insert or move into the list.
            if (!record && list->ListAddEvent) pismEventClear(list->ListAddEvent);
        }
        if (record) return dataOf(record);
        // Without an event there is nothing to wait on, so an unsynchronized list returns null
        // even when asked to wait.
        if (!wait || !list->ListAddEvent) return nullptr;
        // The event was cleared under the lock, so an add that follows sets it again and is not
        // missed. After waking, the loop searches anew, because the new record may not reach the
        // wanted position or may already be gone.
        pismEventWait(pismEventWaitForOne, 1, list->ListAddEvent);
    }
}

void* gslListGetRelative(__gslListHandle list, void* data, gslListDirection direction) {
    ListLock lock(list);
    if (list->ListLockMutex) checkCount(list);
    __gslListRecord* record = recordWith(list, data, gslSignatureLinked);
    return dataOf(direction == gslListRecordPrevious ? record->PrevRecord : record->NextRecord);
}

void gslListMove(__gslListHandle source, void* data, __gslListHandle target, uint32_t position) {
    // Within one list the number of records does not change: taking a
    // place first would wait for ever on a full bounded list.
    const bool sameList = source == target;
    // The place in the target is taken before the source is touched, so a full target leaves the
    // record where it is while the move waits.
    __pismSemaphore place = sameList ? nullptr : target->ListMaxSizeSemaphore;
    if (place) pismSemaphoreWait(place, kForever);
    __gslListRecord* record = nullptr;
    TRY {
        ListLock lock(source);
        record = recordWith(source, data, gslSignatureLinked);
        unlink(source, record);
        checkCount(source);
    } CATCH {
        record = nullptr;
        if (place) pismSemaphoreSignal(place);
        THROW_LAST;
    } END
    if (!record) return;
    // Here the record is in neither list and keeps its "LIST" signature.
    {
        // The two locks are held one after the other and never together, so moves in opposite
        // directions cannot block each other.
        ListLock lock(target);
        checkCount(target);
        // Within one list, the position counts without the moved record: moving A of A, B, C to
        // position 1 finds C and gives B, A, C.
        link(target, record, position == gslPositionEnd ? nullptr : recordAt(target, position));
    }
    if (target->ListAddEvent) pismEventSet(target->ListAddEvent);
    if (!sameList && source->ListMaxSizeSemaphore) pismSemaphoreSignal(source->ListMaxSizeSemaphore);
}

void gslListDelete(__gslListHandle list, void* data) {
    __gslListRecord* record;
    {
        ListLock lock(list);
        record = recordWith(list, data, gslSignatureLinked);
        unlink(list, record);
        checkCount(list);
        record->Signature = 0;  // a second delete of the address is refused
    }
    // Freed outside the lock, which is fine once no list links to the record.
    pimFree(record);
    if (list->ListMaxSizeSemaphore) pismSemaphoreSignal(list->ListMaxSizeSemaphore);
}

void gslListRemove(__gslListHandle list, void* data) {
    {
        ListLock lock(list);
        __gslListRecord* record = recordWith(list, data, gslSignatureLinked);
        unlink(list, record);
        checkCount(list);
        record->PrevRecord = nullptr;
        record->NextRecord = nullptr;
        // From here the caller owns the record and must pass it to gslListInsert or
        // gslListRemovedRecordFree.
        record->Signature = gslSignatureUnlinked;
    }
    if (list->ListMaxSizeSemaphore) pismSemaphoreSignal(list->ListMaxSizeSemaphore);
}

void gslListRemovedRecordFree(void* data) {
    // Only unlinked records pass; one still in a list is refused, since freeing it would leave its
    // neighbours pointing at released memory.
    __gslListRecord* record = recordWith(nullptr, data, gslSignatureUnlinked);
    record->Signature = 0;
    pimFree(record);
}

// Takes no lock, so other threads must have finished with the list. Records taken out with
// gslListRemove are not reached and remain the caller's.
void gslListDestroy(__gslListHandle list) {
    if (!list) return;
    for (__gslListRecord* record = list->FirstRecord; record;) {
        // Read before the record is freed, as the link lies inside it.
        __gslListRecord* next = record->NextRecord;
        record->Signature = 0;
        pimFree(record);
        record = next;
    }
    if (list->ListMaxSizeSemaphore) pismSemaphoreClose(list->ListMaxSizeSemaphore);
    if (list->ListAddEvent) pismEventClose(list->ListAddEvent);
    pimFree(list->ListName);
    // Copied out because the header that holds the handle is freed before the mutex is closed.
    __pismMutex mutex = list->ListLockMutex;
    pimFree(list);
    if (mutex) pismMutexClose(mutex);
}
