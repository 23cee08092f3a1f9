// Test support for the command processor: a small hand-written type
// dictionary over real C++ records, helpers for tests on the running
// library (polling, log files, launched lines), and a fixture with one
// shell whose messages are collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pit.h"

#include "base/cp/cp.h"
#include "base/cp/cpcore.h"
#include "base/cp/cptest_compile.h"
#include "base/cp/tsxr_gen.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace cptest {

struct Inner {
    int32_t A;
    int16_t B;
};

enum Shade : int32_t { Red = 1, Green = 2 };

struct Record {
    int32_t Count;
    uint16_t Flags;
    int8_t Small;
    BOOLEAN Ok;
    char16_t Name[10];
    const char16_t* Text;
    void* Ptrs[10];
    Inner In;
    Inner* InnerP;
    Record* Next;
    int32_t Grid[3][4];
    Shade Colour;
    uint64_t Big;
    uint32_t Bits;
};

#define CPTEST_MEMBER(name, code, deref, dims, field, type)                                            \
    __tsxrEntry {                                                                                      \
        EntryInstance, name, code, deref, dims, static_cast<uint32_t>(offsetof(Record, field)), 0,     \
            static_cast<uint32_t>(sizeof(Record::field)), type                                         \
    }

inline const __tsxrEntry innerEntry[] = {
    {EntryDefinition, u"cpTestInner", tsxrTypeStruct, 0, nullptr, 0, 0, sizeof(Inner), nullptr},
    {EntryStructStart, u"cpTestInner", 1, 0, nullptr, 0, 0, 0, nullptr},
    {EntryInstance, u"A", tsxrTypeInt, 0, nullptr, offsetof(Inner, A), 0, 4, tsxrBase_int},
    {EntryInstance, u"B", tsxrTypeShort, 0, nullptr, offsetof(Inner, B), 0, 2, tsxrBase_short},
    {EntryStructEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};

inline const __tsxrEnumValue colourValues[] = {{u"Red", 1}, {u"Green", 2}, {nullptr, 0}};

inline const __tsxrEntry colourEntry[] = {
    {EntryDefinition, u"cpTestColour", tsxrTypeEnum, 0, nullptr, 0, 0, 4, colourValues},
    {EntryInstance, nullptr, tsxrTypeEnum, 0, nullptr, 0, 0, 4, nullptr},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};

inline const __tsxrEntry recordEntryData[] = {
    {EntryDefinition, u"cpTestRecord", tsxrTypeStruct, 0, nullptr, 0, 0, sizeof(Record), nullptr},
    {EntryStructStart, u"cpTestRecord", 1, 0, nullptr, 0, 0, 0, nullptr},
    CPTEST_MEMBER(u"Count", tsxrTypeInt, 0, nullptr, Count, tsxrBase_int),
    CPTEST_MEMBER(u"Flags", tsxrTypeUnsignedShort, 0, nullptr, Flags, tsxrBase_unsignedshort),
    CPTEST_MEMBER(u"Small", tsxrTypeChar, 0, nullptr, Small, tsxrBase_char),
    CPTEST_MEMBER(u"Ok", tsxrTypeBOOLEAN, 0, nullptr, Ok, tsxrBase_BOOLEAN),
    CPTEST_MEMBER(u"Name", tsxrTypeCHARZ, tsxrDerefArray, u"10", Name, tsxrBase_CHARZ),
    CPTEST_MEMBER(u"Text", tsxrTypeCHARPZ, tsxrDerefPointer, nullptr, Text, tsxrBase_CHARPZ),
    CPTEST_MEMBER(u"Ptrs", tsxrTypeVoid, tsxrDerefArrayOfPointers, u"10", Ptrs, tsxrBase_void),
    {EntryMap, u"In", tsxrTypeStruct, 0, nullptr, offsetof(Record, In), 0, sizeof(Inner), innerEntry},
    CPTEST_MEMBER(u"InnerP", tsxrTypeStruct, tsxrDerefPointer, nullptr, InnerP, innerEntry),
    CPTEST_MEMBER(u"Next", tsxrTypeStruct, tsxrDerefPointer, nullptr, Next, recordEntryData),
    CPTEST_MEMBER(u"Grid", tsxrTypeInt, tsxrDerefArray2, u"3 4", Grid, tsxrBase_int),
    CPTEST_MEMBER(u"Colour", tsxrTypeEnum, 0, nullptr, Colour, colourEntry),
    CPTEST_MEMBER(u"Big", tsxrTypeUINT64, 0, nullptr, Big, tsxrBase_UINT64),
    CPTEST_MEMBER(u"Bits", tsxrTypeUnsignedInt, 0, nullptr, Bits, tsxrBase_unsignedint),
    {EntryStructEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};

#undef CPTEST_MEMBER

// cpTestHandle: a pointer to the record; cpTestRecord: the typedef of the
// record of the same name as its tag.
inline const __tsxrEntry handleEntry[] = {
    {EntryTypedef, u"cpTestHandle", tsxrTypeStruct, tsxrDerefPointer, nullptr, 0, 0, sizeof(void*), recordEntryData},
    {EntryInstance, nullptr, tsxrTypeStruct, tsxrDerefPointer, nullptr, 0, 0, sizeof(void*), recordEntryData},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};
inline const __tsxrEntry recordTypedefEntry[] = {
    {EntryTypedef, u"cpTestRecord", tsxrTypeStruct, 0, nullptr, 0, 0, sizeof(Record), recordEntryData},
    {EntryMap, nullptr, tsxrTypeStruct, 0, nullptr, 0, 0, sizeof(Record), recordEntryData},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};
inline const __tsxrEntry underEntry[] = {
    {EntryTypedef, u"__cpTestWord", tsxrTypeUnsignedLong, 0, nullptr, 0, 0, 4, tsxrBase_unsignedlong},
    {EntryInstance, nullptr, tsxrTypeUnsignedLong, 0, nullptr, 0, 0, 4, tsxrBase_unsignedlong},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};
inline const __tsxrEntry floatEntry[] = {
    {EntryDefinition, u"float", tsxrTypeFloat, 0, nullptr, 0, 0, 4, nullptr},
    {EntryInstance, nullptr, tsxrTypeFloat, 0, nullptr, 0, 0, 4, nullptr},
    {EntryEnd, u"", 0, 0, nullptr, 0, 0, 0, nullptr},
};

inline void installDictionary() {
    static const __tsxrEntry* const heads[] = {recordEntryData, recordTypedefEntry, innerEntry, colourEntry,
                                               handleEntry,     underEntry,         floatEntry};
    // The library's own types stay: its commands' declarations use them.
    uint32_t generated = 0;
    const __tsxrEntry* const* library = tsxrGeneratedHeads(&generated);
    static std::vector<const __tsxrEntry*> all;
    all.assign(library, library + generated);
    all.insert(all.end(), std::begin(heads), std::end(heads));
    tsxrDictionaryInstall(all.data(), static_cast<uint32_t>(all.size()));
}

inline std::string narrow(std::u16string_view s) { return kr::toOs(s); }

// Polls `done` for up to about 20 seconds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole of one log file of the running library.
inline std::string logOf(const std::string& name) {
    std::ifstream in(kr::rootPath() + "/log/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one launched line on the screen "Launcher" (held open so that its
// log survives the shell) and returns what the shell wrote there.
inline std::string launch(const std::u16string& line) {
    __piciScreenHandle screen = piciScreenCreate(u"Launcher");
    piciLogStart(screen, u"launcher.txt", FALSE);
    cpCommandLaunch(line.c_str(), u"Launcher");
    EXPECT_TRUE(eventually([] { return __cpGlobal.ShellCount == 1; })) << "launch shell did not end";
    piciLogStop(screen);
    piciScreenDestroy(screen);
    return logOf("launcher.txt");
}

// Runs `body` on a thread of the library started with `stackSize` (a shell
// asks for 64000 bytes) and waits for it.
inline void onThread(uint32_t stackSize, std::function<void()> body) {
    struct Job {
        std::function<void()> body;
        std::promise<void> done;
    } job{std::move(body), {}};
    std::future<void> finished = job.done.get_future();
    pitThreadBegin(
        [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            j->body();
            j->done.set_value();
        },
        stackSize, &job, u"cp test");
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

}  // namespace cptest

// One shell (reading a launched line, so that it never prompts) with the
// test dictionary; every message it writes is collected in `messages`.
class CpTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        saved_ = __cpGlobal;
        cptest::installDictionary();
        _cpvdInitialize();
        shell = _cpShellCreate(u"Test", u"\\");
        ASSERT_NE(shell, nullptr);
        shell->InputSource = InputSourceLaunch;
        _cpMessageCapture(&messages);
    }
    void TearDown() override {
        _cpMessageCapture(nullptr);
        _cpShellDestroy(shell);
        _cpvdDeinitialize();
        _cpcdTableDestroy();
        _cpGlobalPCodeDestroy();
        tsxrGeneratedInstall();
        // The controls go back to what the library started with; the
        // library's own records (tables, lock, main shell) stay as they
        // are now, with fresh variable stacks for its shells.
        __cpGlobalData live = __cpGlobal;
        __cpGlobal = saved_;
        __cpGlobal.InitState = live.InitState;
        __cpGlobal.Protection = live.Protection;
        __cpGlobal.MainShell = live.MainShell;
        __cpGlobal.RegisteredCommands = live.RegisteredCommands;
        __cpGlobal.RegisteredGroups = live.RegisteredGroups;
        __cpGlobal.VariableList = live.VariableList;
        __cpGlobal.PCode = live.PCode;
        __cpGlobal.ShellCount = live.ShellCount;
        __cpGlobal.SharedVariableStack = live.SharedVariableStack;
        __cpGlobal.SharedVariableNext = live.SharedVariableNext;
        __cpGlobal.ShellVariableStack = live.ShellVariableStack;
        __cpGlobal.ShellVariableNext = live.ShellVariableNext;
        _cpvdInitialize();
        KrBaseTest::TearDown();
    }

    // True when some collected line contains `part`.
    bool said(std::u16string_view part) const {
        for (const auto& m : messages)
            if (m.find(part) != std::u16string::npos) return true;
        return false;
    }
    std::string transcript() const {
        std::string all;
        for (const auto& m : messages) all += cptest::narrow(m) + "\n";
        return all;
    }

    // Compiles `text` into the shell's store, runs it and leaves the
    // statement's result (the top operand) in `top`; the stacks are put
    // back afterwards as the statement loop does.
    struct Result {
        __cpccResult compiled = cpccError;
        bool hasTop = false;
        uintptr_t value = 0;
        __cpDataRepresentation representation = RepresentationVoid;
        bool isSigned = false;
        std::u16string identifier;
        __cpOrigin origin = OriginStackEmpty;
    };
    Result eval(const char16_t* text) {
        Result r;
        r.compiled = cptest::compileStatement(shell, text, [&](__cpccResult compiled) {
            if (compiled != cpccCompiled) return;
            _cppsExecute(shell, FALSE, shell->PCode, nullptr);
            if (const __cpOperand* top = _cpxsTop(shell)) {
                r.hasTop = true;
                r.value = top->Value;
                r.representation = top->ValueDetail.Representation;
                r.isSigned = top->ValueDetail.IsSigned;
                r.identifier = top->Identifier;
                r.origin = top->Origin;
            }
        });
        return r;
    }

    // A shell (scope 0) variable of the named type.
    void declare(const char16_t* name, const char16_t* type, bool shared = false) {
        __cpvdData def{};
        _cpFieldSet(def.Name, name);
        def.IfShared = shared ? TRUE : FALSE;
        ASSERT_TRUE(_cpcdTypeParse(shell, TRUE, type, &def.ValueDetail, nullptr, nullptr)) << cptest::narrow(type);
        ASSERT_NE(_cpvdDefine(shell, def), nullptr);
        _cpvdDetailRelease(&def.ValueDetail);
    }

    __cpShellData* shell = nullptr;
    std::vector<std::u16string> messages;

private:
    __cpGlobalData saved_{};
};
