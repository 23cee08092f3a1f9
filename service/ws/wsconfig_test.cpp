// Tests of the configuration values over a real record database in a
// fresh root: each type stored and read back, removal, short buffers,
// defaults, a value that changes type, damaged packages, persistence
// across a restart of the record database, and ws\ConfigDisplay.
#include "service/ws/wsconfig.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pim.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "tests/support/krbase_env.h"

namespace {

// A multi-string from its parts: each part with its terminator, then one more.
std::u16string multi(std::initializer_list<std::u16string_view> parts) {
    // Two parts "a" and "b" give a, 0, b, 0, 0: five characters, 10 bytes. An empty list gives the
    // single zero that stands for an empty multi-string.
    std::u16string s;
    for (auto p : parts) {
        s += p;
        s += u'\0';
    }
    s += u'\0';
    return s;
}

std::u16string bytesAsText(const void* p, uint32_t bytes) {
    // The length comes from the byte count and not from a terminator, so the zeros inside and at
    // the end of a value take part in comparisons.
    return std::u16string(static_cast<const char16_t*>(p), bytes / 2);
}

// The stored bytes through wsConfigValueGetAlloc; `found` false when missing.
std::u16string alloc(const char16_t* name, bool* found = nullptr) {
    // Both outputs start with values the call has to overwrite, so a missing name is seen to give
    // null and 0. Use this helper only while the dataset is open: without one the outputs stay as
    // they are, and the address 1 would be taken for a block.
    void* out = reinterpret_cast<void*>(1);
    uint32_t size = 99;
    wsConfigValueGetAlloc(name, &out, &size);
    if (found) *found = out != nullptr;
    if (!out) {
        EXPECT_EQ(size, 0u);
        return u"";
    }
    std::u16string s = bytesAsText(out, size);
    // The copy ends in zeros that the size does not count.
    EXPECT_EQ(std::memcmp(static_cast<char*>(out) + size, "\0\0\0\0", 4), 0);
    pimFree(out);
    return s;
}

uint32_t number(const char16_t* name, uint32_t def) {
    // The default has the same four bytes as the room, so the size check holds whether the value
    // was found or not. A longer string value is cut to its first four bytes.
    uint32_t v = 0, size = sizeof v;
    wsConfigValueGet(name, &v, &size, &def, sizeof def);
    EXPECT_EQ(size, 4u);
    return v;
}

// What ws\ConfigDisplay prints; the screen turns the tab at the start of
// a value's line into four blanks.
std::string display() {
    krtest::ScreenCapture screen;
    cpStandInRun(u"ws\\ConfigDisplay", {});
    return screen.text();
}

class WsConfigTest : public KrBaseTest {
protected:
    // A flush thread that passes often, so that restarts are quick.
    std::string settings() override {
        return "[Dataset Manager]\nGarbageCollectionFrequency=20\nMaximumTimeBetweenTransactions=100\n"
               "MinimumAgeBeforePurge=200\n";
    }
    void SetUp() override {
        KrBaseTest::SetUp();
        // The registry must name the three folders before dsdmInitialize runs; each value has the
        // same name as its folder under the test root.
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        for (const char* v : {"ProtectedDatasetDirectory", "UnprotectedDatasetDirectory", "JournalRoot"}) {
            std::string folder = root() + "/" + v;
            std::filesystem::create_directories(folder);
            ASSERT_EQ(hive.setValue(dsdmDefaultRootKey, kr::fromOs(v), kr::reg::Value::sz(kr::fromOs(folder)), true),
                      kr::reg::Status::Ok);
        }
        dsdmInitialize();
        wsConfigInitialize();
    }
    void TearDown() override {
        // Shutdown runs in the reverse order of SetUp: the configuration module gives up its
        // dataset while the record database is still running.
        wsConfigDeinitialize();
        dsdmDeinitialize();
        KrBaseTest::TearDown();
    }
    void restart() {
        // Both layers stop and start again, so whatever is read afterwards comes from the stored
        // dataset and not from the memory of the earlier run.
        wsConfigDeinitialize();
        dsdmDeinitialize();
        dsdmInitialize();
        wsConfigInitialize();
    }

    // Writes ready-made packages straight into the record, with the
    // module's own handle closed.
    void packagesAdd(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& packages) {
        wsConfigDeinitialize();
        __dsdmDatasetHandle h = dsdmDatasetOpen(wsConfigDatasetName, TRUE, 512);
        ASSERT_TRUE(dsdmRecordLocateFirst(h));
        dsdmTransactionBegin(FALSE, h);
        for (const auto& [type, bytes] : packages) {
            // Each package is made exactly as large as its image, so an image of 200 bytes really
            // becomes a package too short for the layout. The bytes are filled in before the
            // record is released.
            void* d = dsdmPackageAdd(h, nullptr, dsdmPackageType(type), uint32_t(bytes.size()));
            std::memcpy(d, bytes.data(), bytes.size());
        }
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
        wsConfigInitialize();
    }
};

// A package image: name, value type, number, byte count and characters.
std::vector<uint8_t> image(std::u16string_view name, uint32_t type, uint32_t num, uint32_t count,
                           std::u16string_view text, uint32_t size) {
    // `size` is the real length of the package and `count` the length it claims in its header;
    // giving two that disagree is how damaged packages are made. Bytes not set below stay zero and
    // can serve as terminators.
    std::vector<uint8_t> b(size);
    auto put32 = [&](uint32_t at, uint32_t v) {
        // Little-endian, lowest byte first. Bytes beyond the end are dropped: in a 200-byte image
        // none of the fields from offset 256 on is written.
        for (int i = 0; i < 4; ++i)
            if (at + i < size) b[at + i] = uint8_t(v >> (8 * i));
    };
    // Up to 128 characters fit, one more than a valid name may have. A name of 128 fills all 256
    // bytes and leaves no room for its terminator.
    for (size_t i = 0; i < name.size() && 2 * i + 1 < 256; ++i) {
        b[2 * i] = uint8_t(name[i]);
        b[2 * i + 1] = uint8_t(name[i] >> 8);
    }
    put32(wsConfigOffsetType, type);
    put32(wsConfigOffsetNumber, num);
    put32(wsConfigOffsetBytes, count);
    // No terminator is written here. With "g", a count of 4 and 276 bytes, the character sits at
    // 268 and the zeros at 270 end it; "ab" with the same count has no end inside its counted
    // bytes.
    for (size_t i = 0; i < text.size() && wsConfigOffsetData + 2 * i + 1 < size; ++i) {
        b[wsConfigOffsetData + 2 * i] = uint8_t(text[i]);
        b[wsConfigOffsetData + 2 * i + 1] = uint8_t(text[i] >> 8);
    }
    return b;
}

TEST_F(WsConfigTest, EachTypeIsStoredAndReadBack) {
    const uint32_t mb = 250;
    const std::u16string text = u"server-a";
    const std::u16string list = multi({u"ts1", u"ts2.example.org"});
    wsConfigValueSet(u"CacheVolumeFreeMB", TypeDWord, &mb);
    wsConfigValueSet(u"Name", TypeString, text.c_str());
    wsConfigValueSet(u"TSList", TypeMultiString, list.c_str());

    EXPECT_EQ(number(u"CacheVolumeFreeMB", 100), 250u);
    // A number read through the allocating call is its four raw bytes, compared here as two 16-bit
    // characters.
    EXPECT_EQ(alloc(u"CacheVolumeFreeMB"), bytesAsText(&mb, 4));
    EXPECT_EQ(alloc(u"Name"), text + u'\0');
    EXPECT_EQ(alloc(u"TSList"), list);

    char16_t buffer[64] = {};
    uint32_t size = sizeof buffer;
    wsConfigValueGet(u"TSList", buffer, &size, u"", 2);
    // The list is 3 + 1, 15 + 1 and a final 1 characters, so 21 characters or 42 bytes; the
    // 128-byte buffer takes it whole and the default is not used.
    EXPECT_EQ(size, list.size() * 2);
    EXPECT_EQ(bytesAsText(buffer, size), list);

    // A number changed again changes in place; names compare exactly.
    const uint32_t other = 0xFFFFFFFF;
    wsConfigValueSet(u"CacheVolumeFreeMB", TypeDWord, &other);
    EXPECT_EQ(number(u"CacheVolumeFreeMB", 100), 0xFFFFFFFFu);
    // The lower-case spelling finds nothing and gives the default 100, although the value under
    // the exact name has just been changed.
    EXPECT_EQ(number(u"cachevolumefreemb", 100), 100u);
    // The display shows a number as signed decimal and as hexadecimal, so 0xFFFFFFFF appears as
    // -1, and joins the parts of a multi-string with a comma.
    EXPECT_EQ(display(), "    CacheVolumeFreeMB: -1 (0xffffffff)\n    Name: server-a\n    TSList: ts1, ts2.example.org\n");
}

TEST_F(WsConfigTest, EmptyValuesRemoveAndMissingValuesGiveTheDefault) {
    const std::u16string list = multi({u"a"});
    wsConfigValueSet(u"S", TypeString, u"x");
    wsConfigValueSet(u"M", TypeMultiString, list.c_str());
    wsConfigValueSet(u"S", TypeString, u"");
    // The literal holds two zero characters, the written one and the compiler's own; the first
    // already marks an empty multi-string, which removes the value.
    wsConfigValueSet(u"M", TypeMultiString, u"\0");
    bool found = true;
    EXPECT_EQ(alloc(u"S", &found), u"");
    EXPECT_FALSE(found);
    EXPECT_EQ(alloc(u"M", &found), u"");
    EXPECT_FALSE(found);
    // Removing the last value leaves a dataset that is open but has nothing to show, which reads
    // differently from one that is not open.
    EXPECT_EQ(display(), "The configuration dataset is empty.\n");

    char16_t buffer[8] = {u'?'};
    uint32_t size = sizeof buffer;
    // "dflt" with its terminator is five characters, hence 10 bytes, and fits the 16-byte buffer.
    // The question mark put there beforehand must be gone.
    wsConfigValueGet(u"S", buffer, &size, u"dflt", 10);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(buffer), u"dflt");
    // A default larger than the buffer is cut to the buffer.
    size = 4;
    // Of the 14 bytes of "longer" only the first four, "lo", are copied, without a terminator;
    // `size` reports the 4 copied and not the 14 offered.
    wsConfigValueGet(u"S", buffer, &size, u"longer", 14);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(number(u"Nothing", 7), 7u);
}

TEST_F(WsConfigTest, SmallBuffersGetTheFirstBytesAndTheirCount) {
    wsConfigValueSet(u"S", TypeString, u"abcdef");
    char16_t buffer[8] = {};
    // Six bytes are the three characters "abc". No terminator is copied with them; the string ends
    // only because the buffer was zeroed before.
    uint32_t size = 6;
    wsConfigValueGet(u"S", buffer, &size, nullptr, 0);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(buffer), u"abc");

    const uint32_t n = 0x11223344;
    wsConfigValueSet(u"N", TypeDWord, &n);
    uint8_t two[4] = {};
    size = 2;
    // 0x11223344 is stored as 44 33 22 11, so two bytes of room receive 44 33. The third byte must
    // still be zero, which shows that nothing was written past the room.
    wsConfigValueGet(u"N", two, &size, nullptr, 0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(two[0], 0x44);
    EXPECT_EQ(two[2], 0);
}

// The design overwrote the number field of whatever package held the name
// and kept its type, so a number written over a string stayed a string.
TEST_F(WsConfigTest, AValueThatChangesTypeIsReplaced) {
    const uint32_t seven = 7;
    const std::u16string list = multi({u"p", u"q"});
    struct Step {
        wsValueTypeEnum type;
        const void* value;
        std::u16string stored;
        const char* shown;
    } steps[] = {
        {TypeString, u"hello", u"hello" + std::u16string(1, 0), "    V: hello\n"},
        {TypeDWord, &seven, bytesAsText(&seven, 4), "    V: 7 (0x7)\n"},
        {TypeMultiString, list.c_str(), list, "    V: p, q\n"},
        {TypeDWord, &seven, bytesAsText(&seven, 4), "    V: 7 (0x7)\n"},
        {TypeString, u"bye", u"bye" + std::u16string(1, 0), "    V: bye\n"},
    };
    // All steps write the same name, so each one replaces what the step before left: string,
    // number, multi-string, number, string.
    for (const auto& s : steps) {
        wsConfigValueSet(u"V", s.type, s.value);
        EXPECT_EQ(alloc(u"V"), s.stored) << s.shown;
        // The whole output is compared, so a leftover package of the old type under the same name
        // would show up as a second line.
        EXPECT_EQ(display(), s.shown);
    }
    // "b" is 0x62 and "y" is 0x79; read as one little-endian number, the two characters give
    // 0x00790062. Reading a string into four bytes cuts it and is not an error.
    EXPECT_EQ(number(u"V", 0), 0x00790062u);  // the first four bytes of "bye"
}

TEST_F(WsConfigTest, ValuesSurviveARestartOfTheRecordDatabase) {
    const uint32_t first = 41, mb = 42;
    const std::u16string list = multi({u"one", u"two"});
    wsConfigValueSet(u"CacheVolumeFreeMB", TypeDWord, &first);
    wsConfigValueSet(u"CacheVolumeFreeMB", TypeDWord, &mb);  // changed in place
    wsConfigValueSet(u"TSList", TypeMultiString, list.c_str());
    wsConfigValueSet(u"Gone", TypeString, u"soon");
    // The value is stored and removed before the restart, so the test also shows that a removal
    // lasts and the old text does not come back.
    wsConfigValueSet(u"Gone", TypeString, u"");
    restart();
    EXPECT_EQ(number(u"CacheVolumeFreeMB", 100), 42u);
    EXPECT_EQ(alloc(u"TSList"), list);
    bool found = true;
    alloc(u"Gone", &found);
    EXPECT_FALSE(found);
    // A second restart with no writes in between checks that opening an existing dataset leaves
    // its values and their order alone.
    restart();
    EXPECT_EQ(display(), "    CacheVolumeFreeMB: 42 (0x2a)\n    TSList: one, two\n");
}

TEST_F(WsConfigTest, DamagedPackagesArePassedOver) {
    // 128 characters fill the name field to its last byte, so the name has no terminator. It is
    // not looked up below, since no valid name could match it.
    const std::u16string unterminated(128, u'x');
    // One defect each: "Short" is under 272 bytes, "Long" claims 1000 bytes but has room for 8,
    // "Odd" counts half a character, "NoEnd" lacks its terminator, and "HalfEnd" has one zero
    // where a multi-string needs two. "Other" is well formed but has another package type. "Bin"
    // and "None" carry value types that the module does not store. "Good" comes last, so it is
    // found only if the others are skipped and do not stop the search.
    packagesAdd({
        {dsdmPackageConfigParameter, image(unterminated, TypeDWord, 1, 0, u"", 272)},
        {dsdmPackageConfigParameter, image(u"Short", TypeDWord, 1, 0, u"", 200)},
        {dsdmPackageConfigParameter, image(u"Long", TypeString, 0, 1000, u"ab", 276)},
        {dsdmPackageConfigParameter, image(u"Odd", TypeString, 0, 3, u"ab", 276)},
        {dsdmPackageConfigParameter, image(u"NoEnd", TypeString, 0, 4, u"ab", 276)},
        {dsdmPackageConfigParameter, image(u"HalfEnd", TypeMultiString, 0, 4, u"a", 276)},
        {dsdmPackageGeneric, image(u"Other", TypeDWord, 5, 0, u"", 272)},
        {dsdmPackageConfigParameter, image(u"Bin", TypeBinary, 0, 0, u"", 272)},
        {dsdmPackageConfigParameter, image(u"None", TypeNone, 0, 0, u"", 272)},
        {dsdmPackageConfigParameter, image(u"Good", TypeString, 0, 4, u"g", 276)},
    });
    for (const char16_t* name : {u"Short", u"Long", u"Odd", u"NoEnd", u"HalfEnd", u"Other", u"Bin", u"None"}) {
        bool found = true;
        alloc(name, &found);
        EXPECT_FALSE(found) << kr::toOs(name);
        EXPECT_EQ(number(name, 3), 3u) << kr::toOs(name);
    }
    EXPECT_EQ(alloc(u"Good"), u"g" + std::u16string(1, 0));
    // Types 3 and 4 are TypeBinary and TypeNone: their packages are sound enough to be reported by
    // the display, though reads treat them as missing. The damaged ones and the one of another
    // package type print nothing.
    EXPECT_EQ(display(),
              "Unrecognized package type encountered 3\n"
              "Unrecognized package type encountered 4\n"
              "    Good: g\n");

    // A damaged value can be written afresh; the new package is the one read.
    const uint32_t five = 5;
    wsConfigValueSet(u"Long", TypeDWord, &five);
    EXPECT_EQ(number(u"Long", 0), 5u);
}

// A crash between the dataset's creation and the commit of its record
// leaves a dataset without a record; the design then ran without a
// configuration for good and dropped every write.
TEST_F(WsConfigTest, ADatasetWithoutARecordGetsOne) {
    // The module closes its own handle before the dataset is deleted and made again, this time
    // without adding a record.
    wsConfigDeinitialize();
    dsdmDatasetDelete(wsConfigDatasetName, TRUE);
    dsdmDatasetCreate(wsConfigDatasetName, TRUE, 512, 512, 0, nullptr);
    wsConfigInitialize();
    const uint32_t mb = 9;
    wsConfigValueSet(u"CacheVolumeFreeMB", TypeDWord, &mb);
    // Reading after a restart shows that the record was really stored and did not exist only in
    // the running module.
    restart();
    EXPECT_EQ(number(u"CacheVolumeFreeMB", 100), 9u);
}

TEST_F(WsConfigTest, BadArgumentsAreRefusedAndNoDatasetMeansDefaults) {
    const uint32_t one = 1;
    // wsConfigNameChars is 127: a name of that length still fits with its terminator and is
    // accepted, while one of 128 is refused.
    const std::u16string longest(wsConfigNameChars, u'n');
    const std::u16string tooLong(wsConfigNameChars + 1, u'n');
    EXPECT_EQ(krtest::thrownBy([&] { wsConfigValueSet(longest.c_str(), TypeDWord, &one); }), 0u);
    EXPECT_EQ(number(longest.c_str(), 0), 1u);
    struct Case {
        const char16_t* name;
        wsValueTypeEnum type;
        const void* value;
    } refused[] = {
        {nullptr, TypeDWord, &one},
        {tooLong.c_str(), TypeDWord, &one},
        {u"B", TypeBinary, &one},
        {u"B", TypeNone, &one},
        {u"B", TypeString, nullptr},
    };
    // The cases cover a missing name, an over-long name, two types that cannot be stored and a
    // missing value; all must give the same code.
    for (const auto& c : refused)
        EXPECT_EQ(krtest::thrownBy([&] { wsConfigValueSet(c.name, c.type, c.value); }), dsdmErrorHandle);

    wsConfigDeinitialize();
    EXPECT_EQ(display(), "Sorry, the Config Dataset is not open...\n");
    EXPECT_EQ(krtest::thrownBy([&] { wsConfigValueSet(u"X", TypeDWord, &one); }), 0u);
    // This name was stored as 1 above. The default 8 shows that reads do not fall back on a
    // remembered value once the dataset is closed.
    EXPECT_EQ(number(longest.c_str(), 8), 8u);
    // The pointer holds its own address, a value that is neither null nor a block from the
    // allocator, so any write to it would be noticed.
    void* out = &out;
    uint32_t size = 77;
    wsConfigValueGetAlloc(longest.c_str(), &out, &size);
    EXPECT_EQ(out, static_cast<void*>(&out));
    EXPECT_EQ(size, 77u);
    wsConfigInitialize();
    // The write made while the dataset was closed was dropped, not kept for later: after
    // reopening, "X" still gives the default.
    EXPECT_EQ(number(u"X", 0), 0u);
}

TEST_F(WsConfigTest, ConcurrentWritersEachKeepTheirValues) {
    // The number of rounds must be odd. Odd rounds write a number and even ones a string, so round
    // 25 leaves the number 25 that the final check expects.
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has a name of its own, T0 to T3, but all values share one record. A lost
            // update would therefore show as a wrong or missing value of some thread.
            const std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + t));
            for (uint32_t i = 1; i <= kRounds; ++i) {
                if (i % 2) {
                    wsConfigValueSet(name.c_str(), TypeDWord, &i);
                } else {
                    std::u16string s(i, u'a');
                    wsConfigValueSet(name.c_str(), TypeString, s.c_str());
                }
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + t));
        EXPECT_EQ(number(name.c_str(), 0), uint32_t(kRounds)) << t;
    }
}

TEST_F(WsConfigTest, ConfigDisplayHelpAndDeclaration) {
    EXPECT_EQ(cpStandInSyntaxGet(u"ws\\ConfigDisplay").value_or(u""), u"ws\\ConfigDisplay:VOID");
    krtest::ScreenCapture screen;
    // Command names are found whatever their case, unlike the names of configuration values.
    cpStandInHelp(u"ws\\configdisplay", HelpShort);
    cpStandInHelp(u"ws\\ConfigDisplay", HelpLong);
    EXPECT_EQ(screen.text(),
              "ConfigDisplay: Displays the contents of the config dataset\n"
              "This command displays the contents of each value package in the config dataset\n");
}

}  // namespace
