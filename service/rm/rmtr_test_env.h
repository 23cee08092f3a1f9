// Test support for restores from tape in one process: media services as a
// double that keeps the object requests, the read engine's calls played by
// the test, objects with tape copies, and HSM requests.
#pragma once

#include <gtest/gtest.h>

#include "service/rm/rm_test_env.h"

namespace {

// Media services as restores from tape see them: tape 9 is not available,
// every other tape is in a drive, and a queued request waits in `queued`
// (its argument block copied, as the queue copies it) until the test
// plays the read engine's calls.
struct Queued {
    msAFO request;
    std::vector<uint8_t> arg;
};
std::deque<Queued> queued;
uint32_t queueThrows = 0;
constexpr uint32_t kTapeUnavailable = 0x90092757;  // media services' code for a read that cannot be had

void mediaDouble() {
    queued.clear();
    queueThrows = 0;
    rmMediaHooks.TapeAvailable = [](uint16_t tape, BOOLEAN) -> BOOLEAN { return tape != 9; };
    rmMediaHooks.OLMFind = [](uint16_t, KRmsOLMStruct*, _msJukeBoxStruct**) -> uint32_t { return 1; };
    rmMediaHooks.ObjectQueue = [](msAFO* r) {
        if (queueThrows) THROW(queueThrows);
        const auto* b = static_cast<const uint8_t*>(r->FuncArg);
        queued.push_back({*r, std::vector<uint8_t>(b, b + r->FuncArgSize)});
        queued.back().request.FuncArg = queued.back().arg.data();
    };
}

struct HsmResult {
    int calls = 0;
    uint32_t slot = 0, status = 0;
};
void hsmDone(void* context, uint32_t slot, uint32_t status) {
    auto* r = static_cast<HsmResult*>(context);
    ++r->calls;
    r->slot = slot;
    r->status = status;
}

// What the store's packaging received.
struct Packaged {
    int opened = 0, closed = 0;
    std::string bytes;
    KRsfStorePath path = nullptr;  // as the store keeps it
    std::u16string openedAs, closedAs;
};
Packaged* packaged = nullptr;

class TapeRestore : public Restore {
protected:
    void SetUp() override {
        Restore::SetUp();
        mediaDouble();
        packaged = &packaged_;
        table_.ObjectCreateForPackaging = [](uint32_t, KRsfStorePath path) {
            ++packaged->opened;
            packaged->path = path;
            packaged->openedAs = path->Name;
            return reinterpret_cast<sfPackagingEntry>(packaged);
        };
        table_.ObjectDataPutForPackaging = [](sfPackagingEntry, const void* b, uint32_t n, uint32_t* status) {
            packaged->bytes.append(static_cast<const char*>(b), n);
            *status = 1;  // more wanted
        };
        table_.ObjectCloseForPackaging = [](sfPackagingEntry) {
            ++packaged->closed;
            packaged->closedAs = packaged->path->Name;  // still the restore's until the close
        };
        rol_->TaskID = spec_->TaskParams.TaskID;
        rol_->PolicySpec = spec_;
    }
    void TearDown() override {
        rmMediaHooks = {};
        packaged = nullptr;
        Restore::TearDown();
    }
    // An object whose instance 100 has a copy on each tape.
    __cmCatalogID onTapes(const char16_t* path, std::initializer_list<uint16_t> tapes) {
        _vmObjectHandle h = open(path);
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        vmaoObjectClose(h);
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
        for (uint16_t t : tapes) {
            const vmStorageLocation l = tape(vmStorageLocationOnlineTape, t);
            vmcuStorageLocationAdd(id, 100, &l);
        }
        vmaoCatalogObjectsRemove(id.CatalogNumber);
        return id;
    }
    _rmroROLObjectStruct* hsmObject(__cmCatalogID id, uint16_t first, HsmResult* result) {
        _rmroROLObjectStruct* o = _rmroROLAdd(rol_, id.CatalogNumber, id.RecordNumber,
                                              tape(vmStorageLocationOnlineTape, first), 100, false, result, hsmDone);
        rmroStateNext(rol_, o, 0);  // New, then Tape Restore: the request
        return o;
    }
    uint16_t suspectFlags(__cmCatalogID id, uint16_t tapeId) {
        __vmviScanHandle scan = vmviScanOpenByID(id, 100, 0);
        vmviScanObjectDataGet(scan);
        vmStorageLocation l;
        uint16_t flags = 0xFFFF;
        while (vmviScanNextStorageLocation(scan, &l))
            if (l.Type == vmStorageLocationOnlineTape && uint16_t(l.Value3) == tapeId) flags = l.Flags;
        vmviScanClose(scan);
        return flags;
    }
    // The object header of the object, as tape protection writes it.
    static std::vector<uint8_t> header(__cmCatalogID id) {
        std::vector<uint8_t> out(4096);
        msObjectData w{};
        w.Buffer = out.data();
        w.BytesAvail = uint32_t(out.size());
        KRsfStorePath p = vmviObjectPathGet(id);
        const BOOLEAN done = __pmdrObjectHeaderWrite(id, p, nullptr, 100, &w, 0, FALSE);
        sfspStorePathFree(p);
        EXPECT_TRUE(done);
        out.resize(w.BytesUsed);
        return out;
    }
    // One call of the read engine: the piece's action.
    static uint32_t piece(Queued& q, msObjectData& d, const uint8_t* bytes, uint32_t n, uint32_t* status) {
        d.Buffer = const_cast<uint8_t*>(bytes);
        d.BytesAvail = n;
        d.BytesUsed = 0;
        uint32_t action = 0;
        q.request.ProcessFunc(&q.request, &d, status, &action, nullptr);
        return action;
    }
    Packaged packaged_;
};

// HSM restores asked of the restore manager by task.
class HsmRestore : public TapeRestore {
protected:
    void* ask(__cmCatalogID id, HsmResult* result) {
        return rmroHSMRestore(&spec_->TaskParams.TaskID, id.CatalogNumber, id.RecordNumber, 100, result,
                              result ? hsmDone : nullptr);
    }
    // The read engine's part for the queued request `q`: the header, the
    // data, the end, the completion.
    static void readBack(Queued& q, __cmCatalogID id, const std::string& data = "hello") {
        std::vector<uint8_t> bytes = header(id);
        bytes.insert(bytes.end(), data.begin(), data.end());
        msObjectData d{};
        uint32_t status = 0;
        piece(q, d, bytes.data(), uint32_t(bytes.size()), &status);
        status = 0x90092719;
        piece(q, d, nullptr, 0, &status);
        q.request.CompFunc(&q.request, 0);
    }
};

}  // namespace
