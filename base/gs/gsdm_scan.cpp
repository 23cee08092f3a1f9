// The disk monitor's scan thread: measure every volume, report the
// crossings and initial positions, then apply new registrations and
// unregistrations.
//
// Only this thread changes the volume list and the volumes' registration
// lists, so it walks them without NewAccess; every field that the console
// command or a registering thread also touches is read or written under
// NewAccess. Callbacks run with no monitor lock held.
#include <string>

#include "base/gs/gsdm.h"
#include "base/gs/gsdm_internal.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"

namespace {

__gsdmGlobalStruct& global() { return _gsdmGlobal(); }

template <class T>
T* first(__gslListHandle list) {
    return static_cast<T*>(gslListGetAbsolute(list, 0, 0));
}
template <class T>
T* last(__gslListHandle list) {
    return static_cast<T*>(gslListGetAbsolute(list, gslPositionEnd, 0));
}
template <class T>
T* next(__gslListHandle list, T* record) {
    return static_cast<T*>(gslListGetRelative(list, record, gslListRecordNext));
}
template <class T>
T* previous(__gslListHandle list, T* record) {
    return static_cast<T*>(gslListGetRelative(list, record, gslListRecordPrevious));
}

using Volume = __gsdmVolumeStruct;
using Registration = __gsdmRegistrationStruct;

bool running() {
    pismMutexGuard guard(global().NewAccess);
    return global().ScanRun;
}

void report(uint32_t code) {
    if (piciVolumeLevelGet() != 0) gseaErrorStringPrint(u"GSDM: ", code, nullptr, nullptr);
}

// Calls one registration unless it was unregistered meanwhile. For an
// initial call the flag is set before the call, so that a registration
// gets exactly one.
void call(const Volume* volume, Registration* registration, gsdmTransition transition, bool initial) {
    uint64_t total;
    {
        pismMutexGuard guard(global().NewAccess);
        if (!registration->Enabled) return;
        if (initial) registration->InitialCall = TRUE;
        total = volume->TotalClusters * volume->BytesPerCluster;
    }
    if (registration->Callback)
        registration->Callback(transition, registration->Threshold, registration->UserDefined, volume->ScanCurrent,
                               total);
}

// Free space moved from `before` to `now`; both known. "Above" is free >
// threshold, "at or below" free <= threshold, so a registration crosses
// upwards when before <= threshold < now and downwards when
// now <= threshold < before.
void transitionsCall(Volume* volume, uint64_t before, uint64_t now) {
    __gslListHandle list = volume->Registrations;
    if (now > before) {
        for (auto* r = first<Registration>(list); r; r = next(list, r))
            if (r->InitialCall && before <= r->Threshold && r->Threshold < now)
                call(volume, r, gsdmTransitionABOVE, false);
    } else if (now < before) {
        for (auto* r = last<Registration>(list); r; r = previous(list, r))
            if (r->InitialCall && now <= r->Threshold && r->Threshold < before)
                call(volume, r, gsdmTransitionBELOW, false);
    }
}

void initialsCall(Volume* volume) {
    __gslListHandle list = volume->Registrations;
    for (auto* r = last<Registration>(list); r; r = previous(list, r))
        if (!r->InitialCall)
            call(volume, r, volume->ScanCurrent <= r->Threshold ? gsdmInitialAtOrBELOW : gsdmInitialABOVE, true);
    pismMutexGuard guard(global().NewAccess);
    volume->InitialNeeded = FALSE;
}

void volumeScan(Volume* volume) {
    gsdmSpace space{};
    const int error = _gsdmSpaceGet(volume->Name, space);
    {
        pismMutexGuard guard(global().NewAccess);
        volume->ScanPrevious = volume->ScanCurrent;
        if (error != 0) {
            volume->ScanCurrent = gsdmSizeUnknown;
        } else {
            volume->BytesPerCluster = space.BytesPerCluster;
            volume->TotalClusters = space.TotalClusters;
            volume->ScanCurrent = space.FreeClusters * space.BytesPerCluster;
        }
    }
    if (error != 0) return;
    if (volume->ScanPrevious != gsdmSizeUnknown) transitionsCall(volume, volume->ScanPrevious, volume->ScanCurrent);
    if (volume->InitialNeeded) initialsCall(volume);
}

Volume* volumeFind(const char16_t* root) {
    __gslListHandle list = global().VolumeList;
    for (auto* v = first<Volume>(list); v; v = next(list, v))
        if (kr::u16iequal(v->Name, root)) return v;
    return nullptr;
}

// Where a registration goes: before the first one whose threshold is at
// least its own, so that among equal thresholds the later comes first.
uint32_t placeOf(__gslListHandle list, uint64_t threshold) {
    uint32_t position = 0;
    for (auto* r = first<Registration>(list); r; r = next(list, r), ++position)
        if (r->Threshold >= threshold) return position;
    return gslPositionEnd;
}

// Under NewAccess. New holds the most recent registration first; it is
// attached oldest first so that equal thresholds end up latest first
// also when several arrive in one pass.
void changesApply() {
    __gsdmGlobalStruct& g = global();
    while (auto* r = last<Registration>(g.New)) {
        Volume* volume = volumeFind(r->Volume);
        if (!volume) {
            Volume fresh{};
            kr::u16copy(fresh.Name, 4, r->Volume);
            fresh.ScanCurrent = gsdmSizeUnknown;
            fresh.ScanPrevious = gsdmSizeUnknown;
            fresh.InitialNeeded = TRUE;
            fresh.Registrations = gslListCreate(nullptr, FALSE);
            TRY {
                volume = static_cast<Volume*>(gslListAdd(g.VolumeList, 0, &fresh, sizeof fresh));
            } CATCH {
                gslListDestroy(fresh.Registrations);
                THROW_LAST;
            } END
        }
        gslListMove(g.New, r, volume->Registrations, placeOf(volume->Registrations, r->Threshold));
        volume->InitialNeeded = TRUE;
    }
    for (auto* v = first<Volume>(g.VolumeList); v;) {
        Volume* following = next(g.VolumeList, v);
        for (auto* r = first<Registration>(v->Registrations); r;) {
            Registration* after = next(v->Registrations, r);
            if (!r->Enabled) gslListDelete(v->Registrations, r);
            r = after;
        }
        if (!first<Registration>(v->Registrations)) {
            gslListDestroy(v->Registrations);
            gslListDelete(g.VolumeList, v);
        }
        v = following;
    }
    g.RegistrationChanges = FALSE;
}

// Under NewAccess: every registration and volume goes.
void everythingFree() {
    __gsdmGlobalStruct& g = global();
    while (auto* r = first<Registration>(g.New)) gslListDelete(g.New, r);
    while (auto* v = first<Volume>(g.VolumeList)) {
        gslListDestroy(v->Registrations);
        gslListDelete(g.VolumeList, v);
    }
}

}  // namespace

void _gsdmScanThread(void*) {
    __gsdmGlobalStruct& g = global();
    while (_gsdmCycleSleep()) {
        TRY {
            for (auto* v = first<Volume>(g.VolumeList); v && running(); v = next(g.VolumeList, v)) volumeScan(v);
        } CATCH {
            report(CATCH_CODE);
        } END

        uint32_t failed = 0;
        std::u16string failure;
        {
            pismMutexGuard guard(g.NewAccess);
            if (g.RegistrationChanges) {
                TRY {
                    changesApply();
                } CATCH {
                    failed = CATCH_CODE;
                    failure = gseaErrorStringGet(CATCH_CODE, nullptr);
                } END
            }
        }
        if (failed != 0 && piciVolumeLevelGet() != 0) piciPrintf(nullptr, u"GSDM: %s\n", failure);
        _gsdmPassDone();
    }
    {
        pismMutexGuard guard(g.NewAccess);
        TRY {
            everythingFree();
        } CATCH {
            // Freeing failed on a damaged list: what is left stays allocated.
        } END
        g.ScanAlive = FALSE;
    }
    _gsdmThreadEnded();
}
