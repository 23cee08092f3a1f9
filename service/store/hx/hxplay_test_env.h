// The Holdfast play tests' fixture: journal entries made by the journal
// codec's own encoders, played by the common play into a Holdfast task
// over a scratch catalog and disk cache, and what Holdfast then holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include "base/krle.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "service/im/imseam.h"
#include "service/store/hx/hx.h"
#include "service/store/hx/hxds.h"
#include "service/store/hx/hxdsplay.h"
#include "service/store/hx/hxss.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/oq/oq.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {


using krtest::thrownBy;
namespace nt = kr::nt;

// Builds journal entries as raw bytes, plays them through scdmJournalEntryPlay and reads the
// resulting objects back for comparison. The Journal helpers all end in make(), which puts the
// header before the data; HxPlay owns the task the entries are played into, and stored() collects
// an object's properties, security and cache file in one Stored. SetUp must have built the task's
// policy memory before dest() or play() is used, and TearDown undoes the steps in reverse.
constexpr uint32_t kID = 0x80000001;

// The journal codec's own encoders make each entry as the journal holds it.
struct Journal {
    struct Entry {
        std::vector<uint8_t> Bytes;
        // The view points into Bytes, so the Entry must outlive it and stay unchanged meanwhile.
        // The second field is read back from byte 4 of the header.
        jmEntryView view() const { return {0, kr::le::get32(Bytes.data() + 4), uint32_t(Bytes.size()), Bytes.data()}; }
    };
    static Entry make(uint32_t type, const std::string& data) {
        Entry e;
        e.Bytes.resize(jmEntryHeaderSize + data.size());
        // The size put in the header counts the header itself as well as the data.
        jmEntryHeaderPut(e.Bytes.data(), uint32_t(e.Bytes.size()), type);
        std::memcpy(e.Bytes.data() + jmEntryHeaderSize, data.data(), data.size());
        return e;
    }
    // UTF-16 in little-endian order with a two-byte terminator: "ab" gives the six bytes 61 00 62
    // 00 00 00.
    static std::string text(std::u16string_view s) {
        std::string out(s.size() * 2 + 2, '\0');
        for (size_t i = 0; i < s.size(); ++i) kr::le::put16(reinterpret_cast<uint8_t*>(out.data()) + 2 * i, s[i]);
        return out;
    }
    // Every operation carries the same Time of 1, so tests cannot tell entries apart by time. The
    // meaning of the four parameters depends on `major`; each builder below lays them out for its
    // own operation.
    static Entry op(uint32_t id, uint8_t major, std::array<uint32_t, 4> p, const std::string& data,
                    uint32_t context = 0) {
        KR_JNL_DATA_AREA a{};
        a.FileID = id;
        a.Time = 1;
        a.MajorFunction = major;
        a.ContextArg = context;
        std::copy(p.begin(), p.end(), a.Parameters);
        return make(jmEntryTypeNTDynamic, jmDynamicEntryData(a, data));
    }
    // `outcome`: 1 an existing file opened, 0 superseded, 2 created, 3 overwritten.
    static Entry create(uint32_t id, std::u16string path, uint32_t outcome, uint32_t options = nt::FILE_NON_DIRECTORY_FILE,
                        uint32_t disposition = nt::FILE_OPEN_IF, uint32_t attributes = 0x80,
                        const std::string& security = {}) {
        KR_CREATE_DATA_DESCRIPTION d{};
        d.DesiredAccess = 0x12019F;
        // The disposition goes in the top byte above the options: FILE_OPEN_IF (3) with
        // FILE_NON_DIRECTORY_FILE (0x40) gives 0x03000040. The default attributes give 0x00070080
        // in the next parameter, and `outcome` travels as the context argument.
        return op(id, 0, {0, disposition << 24 | options, 7u << 16 | attributes, 0},
                  jmCreateData(d, security, {}, {}, path), outcome);
    }
    static Entry write(uint32_t id, uint64_t offset, const std::string& bytes, uint32_t context = 0) {
        // The offset is split into low and high halves: 0x100000010 is stored as 0x10, then 1.
        return op(id, 4, {uint32_t(bytes.size()), 0, uint32_t(offset), uint32_t(offset >> 32)}, bytes, context);
    }
    static Entry setInfo(uint32_t id, uint32_t cls, const std::string& data) {
        return op(id, 6, {uint32_t(data.size()), cls, 0, 0}, data);
    }
    static Entry fsctl(uint32_t id, uint32_t code, const std::string& input) {
        // The input length is the second parameter here, whereas setInfo puts its length first.
        return op(id, 13, {0, uint32_t(input.size()), code, 0}, input);
    }
    static Entry cleanup(uint32_t id, uint32_t context = 0) { return op(id, 18, {}, "", context); }
    static Entry close(uint32_t id) { return op(id, 2, {}, ""); }
    // Only the last write time, at byte 16, and the attributes, at byte 32, are filled in. The
    // other times stay zero, which in NT's basic information means no change.
    static std::string basic(uint64_t lastWrite, uint32_t attributes = 0) {
        std::string b(nt::kBasicInformationSize, '\0');
        kr::le::put64(reinterpret_cast<uint8_t*>(b.data()) + 16, lastWrite);
        kr::le::put32(reinterpret_cast<uint8_t*>(b.data()) + 32, attributes);
        return b;
    }
    static std::string u64(uint64_t v) {
        std::string b(8, '\0');
        kr::le::put64(reinterpret_cast<uint8_t*>(b.data()), v);
        return b;
    }
};
using J = Journal;

// What Holdfast holds of an object: its properties and its cache file.
struct Stored {
    KRsfPropertiesPackage Properties{};
    std::string Security;  // the descriptor, empty without one
    // Tells a missing cache file from an empty one, as Data is empty for both.
    bool HasCache = false;
    std::string Data;
    uint32_t Mode = 0;  // the cache file's permissions
};

class HxPlay : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        ssscInitialize();
        ASSERT_EQ(thrownBy([] { hxInitialize(); }), 0u);
        spec_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        spec_->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        spec_->TaskParams.U.Replication.SourceName = u"SRV";
        spec_->StoreTag = sfHXFileStore;
        hxPolicyMemInit(spec_, FALSE);
        // dest() goes through the policy memory, so this has to follow hxPolicyMemInit.
        dest().LastSyncEntryPlayed = TRUE;
        // Forgets the calls recorded during set-up, so transactionSafePoints() counts only those
        // of the test.
        imSeamCallsClear();
    }
    void TearDown() override {
        hxPolicyMemDeinit(spec_, FALSE);
        pimFree(spec_);
        // Written after every test, so a value that one test chose does not carry over to the
        // next.
        piiProfileStringWrite(u"HX File Store", u"OrphanIORestart", u"1");
        hxDeinitialize();
        ssscDeinitialize();
        VmObjects::TearDown();
    }
    _ssscDestInfo& dest() { return ssscPolicyMemGet(spec_)->Info.Dest; }
    BOOLEAN play(const J::Entry& e) {
        const jmEntryView v = e.view();
        return scdmJournalEntryPlay(spec_, &v, nullptr);
    }
    // Each entry must play without throwing and be reported done. A failed assertion leaves only
    // this function: the remaining entries are not played, but the calling test runs on unless it
    // checks for the failure.
    void playAll(std::initializer_list<J::Entry> entries) {
        for (const J::Entry& e : entries) {
            BOOLEAN done = FALSE;
            ASSERT_EQ(thrownBy([&] { done = play(e); }), 0u) << "entry of " << e.Bytes.size() << " bytes";
            ASSERT_TRUE(done) << "entry of " << e.Bytes.size() << " bytes";
        }
    }
    // Gives the thrown code, or 0 if nothing was thrown. The play's own result is dropped, so 0
    // does not say that the entry was done.
    uint32_t failure(const J::Entry& e) {
        return thrownBy([&] { play(e); });
    }
    Stored stored(const char16_t* path) {
        Stored s;
        _vmObjectHandle h = open(path, vmObjectTypeUnknown);
        // No callbacks are given, so the reservation has to be granted at once; a wait counts as a
        // test failure.
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        std::vector<uint8_t> security;
        vmaoObjectPropertiesGet(h, &s.Properties, &security);
        s.Security.assign(security.begin(), security.end());
        KRsfStorePath p = nullptr;
        // A throw here is taken to mean that the object has no cache file, and leaves HasCache
        // false, Data empty and Mode 0.
        if (thrownBy([&] { p = vmaoObjectDiskCachePathGet(h, nullptr); }) == 0) {
            s.HasCache = true;
            std::ifstream in(kr::fs::toOs(p->Name), std::ios::binary);
            s.Data.assign(std::istreambuf_iterator<char>(in), {});
            struct stat st{};
            if (::stat(kr::fs::toOs(p->Name).c_str(), &st) == 0) s.Mode = st.st_mode & 07777;
            sfspStorePathFree(p);
        }
        vmaoRelease(h);
        vmaoObjectClose(h);
        // The handle was closed just above, so it must not stay in open_. This drops the last
        // element, which is the right one only while nothing else is opened in between.
        open_.pop_back();
        return s;
    }
    size_t transactionSafePoints() {
        const auto calls = imSeamCallsGet();
        return size_t(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
            // True only when the call's text begins with the name; the object and stamp after it
            // are not looked at, so calls for all objects are counted together.
            return c.rfind("pmmomObjectXActionSafe", 0) == 0;
        }));
    }
    __tmpmPolicySpec spec_ = nullptr;
};

}  // namespace
