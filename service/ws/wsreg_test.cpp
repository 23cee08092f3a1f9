/*
 * Exercises the registry functions end to end: values go in through the wsReg calls or straight
 * into the hive, and come back by either route, so a write is not checked by its own reader alone.
 * Small helpers do the plain reads and list writes and let an error pass out to the test. Expected
 * failures run inside krtest::thrownBy, which yields the raised code, or 0 when the call succeeds.
 * Within a test the order matters, since later steps build on values and keys that earlier steps
 * left in place.
 */
#include "service/ws/wsreg.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/pi/pim.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr const char16_t* kKey = u"Software\\Korrind Systems\\Test\\2.0";

kr::reg::Hive hive() { return kr::reg::Hive(kr::reg::Root::LocalMachine); }

// The size goes in as the buffer's capacity and comes back as the bytes stored, so the final
// resize trims the result to the value itself. A failed read raises an error that leaves through
// this helper, which the failure cases depend on.
std::vector<uint8_t> read(const char16_t* key, const char16_t* name) {
    std::vector<uint8_t> out(4096);
    uint32_t size = static_cast<uint32_t>(out.size());
    wsRegValueGet(key, name, out.data(), &size);
    out.resize(size);
    return out;
}

// Reads from the hive instead of through wsRegValueGet, so the strings arrive already separated. A
// failed read is recorded as a test failure but does not stop the test.
std::vector<std::u16string> multi(const char16_t* name) {
    kr::reg::Value v;
    EXPECT_EQ(hive().getValue(kKey, name, v), kr::reg::Status::Ok);
    return v.strings;
}

// For a multi-string the data is an array of string pointers and the size counts strings, not
// bytes.
void multiSet(const char16_t* name, wsMultiOptionEnum option, std::vector<const char16_t*> list) {
    wsRegValueSet(kKey, name, TypeMultiString, option, list.data(), static_cast<uint32_t>(list.size()));
}

using WsRegTest = KrBaseTest;

TEST_F(WsRegTest, ValuesOfEveryTypeReadBackInRegistryLayout) {
    uint32_t number = 0x01020304;
    const char16_t* text = u"ab";
    const uint8_t raw[] = {9, 8, 7};
    const uint8_t* rawp = raw;
    // The data argument depends on the type: a DWORD passes the address of the number, a string or
    // binary value the address of a pointer to its data. The string's size may be 0 because its
    // NUL ends it; binary data needs its byte count.
    wsRegValueSet(kKey, u"D", TypeDWord, MultiUnused, &number, 4);
    wsRegValueSet(kKey, u"S", TypeString, MultiUnused, &text, 0);
    wsRegValueSet(kKey, u"B", TypeBinary, MultiUnused, &rawp, 3);
    wsRegValueSet(kKey, u"N", TypeNone, MultiUnused, nullptr, 0);
    multiSet(u"M", MultiReplace, {u"x", u"y"});
    // The number reads back lowest byte first. Text is stored as two-byte characters with its NUL,
    // so "ab" takes 6 bytes; the list is x, NUL, y, NUL and a closing NUL, 10 bytes in all.
    struct Case {
        const char16_t* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"D", {4, 3, 2, 1}},
        {u"S", {'a', 0, 'b', 0, 0, 0}},
        {u"B", {9, 8, 7}},
        {u"N", {}},
        {u"M", {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(kKey, c.name), c.bytes) << kr::toOs(c.name);

    // The block is allocated by the call and belongs to the caller, who must release it with
    // pimFree.
    void* block = nullptr;
    uint32_t size = 0;
    wsRegValueGetAlloc(kKey, u"S", &block, &size);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::memcmp(block, u"ab", 6), 0);
    pimFree(block);
}

TEST_F(WsRegTest, FailuresGiveTheDesignedCodesAndNames) {
    uint32_t number = 7;
    wsRegValueSet(kKey, u"D", TypeDWord, MultiUnused, &number, 4);
    uint8_t small[2];
    uint32_t size = sizeof small;
    struct Case {
        const char* what;
        std::function<void()> call;
        uint32_t code;
    } cases[] = {
        {"missing key", [] { read(u"Software\\Nowhere", u"D"); }, wsErrorKeyOpen},
        {"missing value", [] { read(kKey, u"Nothing"); }, wsErrorValueRead},
        {"buffer too small", [&] { wsRegValueGet(kKey, u"D", small, &size); }, wsErrorValueRead},
        {"dword of 3 bytes", [&] { wsRegValueSet(kKey, u"D", TypeDWord, MultiUnused, &number, 3); },
         wsErrorValueWrite},
        {"handle over missing key", [] { wsRegHandleOpen(u"Software\\Nowhere", nullptr); }, wsErrorKeyOpen},
        {"delete of missing key", [] { wsRegDelete(u"Software\\Nowhere", nullptr, TRUE); }, wsErrorKeyOpen},
    };
    // The calls are wrapped in lambdas so that they run inside thrownBy and not while the table is
    // built.
    for (auto& c : cases) EXPECT_EQ(krtest::thrownBy(c.call), c.code) << c.what;

    // An error also carries the key or value name it concerns. The name is copied while the error
    // is being handled, and a missing field leaves the string empty, so the comparison fails
    // instead of reading a null pointer.
    std::u16string key, value;
    TRY {
        read(u"Software\\Nowhere", u"D");
    } CATCH {
        auto* k = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaRegistryKey));
        if (k) key = k;
    } END
    EXPECT_EQ(key, u"Software\\Nowhere");
    TRY {
        read(kKey, u"Nothing");
    } CATCH {
        auto* v = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaRegistryValue));
        if (v) value = v;
    } END
    EXPECT_EQ(value, u"Nothing");
}

TEST_F(WsRegTest, DefaultAndExpandedReads) {
    char16_t buffer[32] = {};
    uint32_t size = sizeof buffer;
    // The default's length is in bytes with its NUL: (4 + 1) * 2 = 10.
    wsRegValueGetDefault(kKey, u"Missing", buffer, &size, u"dflt", 10);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(buffer), u"dflt");

    setenv("WSREG_TEST_DIR", "/srv/x", 1);
    ASSERT_EQ(hive().setValue(kKey, u"E", kr::reg::Value::expandSz(u"%WSREG_TEST_DIR%\\y"), true),
              kr::reg::Status::Ok);
    size = sizeof buffer;
    wsRegValueGetExpanded(kKey, u"E", buffer, &size);
    EXPECT_EQ(std::u16string(buffer), u"/srv/x\\y");
    // The size returned is that of the expanded text: 8 characters and a NUL make 18 bytes.
    EXPECT_EQ(size, (std::u16string(u"/srv/x\\y").size() + 1) * 2);

    // Four bytes hold two characters, too few for the expanded text.
    uint32_t tiny = 4;
    EXPECT_EQ(krtest::thrownBy([&] { wsRegValueGetExpanded(kKey, u"E", buffer, &tiny); }), wsErrorValueRead);
    uint32_t number = 1;
    wsRegValueSet(kKey, u"D", TypeDWord, MultiUnused, &number, 4);
    size = sizeof buffer;
    EXPECT_EQ(krtest::thrownBy([&] { wsRegValueGetExpanded(kKey, u"D", buffer, &size); }), wsErrorValueType);
}

TEST_F(WsRegTest, MultiStringOptions) {
    using L = std::vector<std::u16string>;
    multiSet(u"M", MultiReplace, {u"Alpha", u"Beta"});
    // Names compare without regard to case: "ALPHA" is already present as "Alpha", which keeps its
    // spelling, and only "Gamma" is appended.
    multiSet(u"M", MultiAdd, {u"ALPHA", u"Gamma"});
    EXPECT_EQ(multi(u"M"), (L{u"Alpha", u"Beta", u"Gamma"}));
    multiSet(u"M", MultiRemove, {u"beta", u"Absent"});
    EXPECT_EQ(multi(u"M"), (L{u"Alpha", u"Gamma"}));
    multiSet(u"M", MultiUnused, {u"Ignored"});
    EXPECT_EQ(multi(u"M"), (L{u"Alpha", u"Gamma"}));

    // A list beyond the 2000-byte work area is refused, the value kept.
    std::u16string longText(600, u'x');
    // With NULs the list is now 6 + 6 + 601 + 2 characters and a closing NUL, 616 in all or 1232
    // bytes, which fits. Another 601 characters would make 2434 bytes.
    EXPECT_EQ(krtest::thrownBy([&] { multiSet(u"M", MultiAdd, {longText.c_str(), u"y" }); }), 0u);
    std::u16string more(600, u'z');
    EXPECT_EQ(krtest::thrownBy([&] { multiSet(u"M", MultiAdd, {more.c_str()}); }), wsErrorValueWrite);
    EXPECT_EQ(multi(u"M").size(), 4u);

    // Adding needs an existing list to extend, so a missing value and a value of another type each
    // fail with their own code.
    EXPECT_EQ(krtest::thrownBy([] { multiSet(u"Absent", MultiAdd, {u"a"}); }), wsErrorValueRead);
    uint32_t number = 3;
    wsRegValueSet(kKey, u"D", TypeDWord, MultiUnused, &number, 4);
    EXPECT_EQ(krtest::thrownBy([] { multiSet(u"D", MultiAdd, {u"a"}); }), wsErrorValueType);
}

TEST_F(WsRegTest, KeyCreateAndHandleWalk) {
    ASSERT_EQ(hive().createKey(u"Software"), kr::reg::Status::Ok);
    wsRegKeyCreate(u"Software\\Two\\Three");
    EXPECT_EQ(hive().openKey(u"Software\\Two\\Three"), kr::reg::Status::Ok);

    uint32_t number = 5;
    const char16_t* text = u"t";
    wsRegValueSet(u"Software\\Two", u"A", TypeDWord, MultiUnused, &number, 4);
    wsRegValueSet(u"Software\\Two", u"B", TypeString, MultiUnused, &text, 0);
    wsRegHandle h = wsRegHandleOpen(u"Software\\Two", nullptr);
    std::vector<std::u16string> items;
    std::vector<bool> subkey;
    uint32_t result = 0;
    // The limit of 10 keeps a walk that fails to end from hanging the test.
    for (int i = 0; i < 10 && (result = wsRegHandleNext(h)) == wsRegItemOk; ++i) {
        items.emplace_back(h->Value);
        subkey.push_back(h->IsSubKey == TRUE);
    }
    EXPECT_EQ(result, wsRegNoMoreItems);
    EXPECT_EQ(items, (std::vector<std::u16string>{u"A", u"B", u"Three"}));
    EXPECT_EQ(subkey, (std::vector<bool>{false, false, true}));
    wsRegHandleClose(h);

    // Opened with a value name, the handle yields that one value and then reports the end.
    h = wsRegHandleOpen(u"Software\\Two", u"A");
    ASSERT_EQ(wsRegHandleNext(h), wsRegItemOk);
    EXPECT_EQ(h->ValueOrKey.Val.Type, 4u);
    EXPECT_EQ(h->ValueSize, 4u);
    EXPECT_EQ(h->ValueOrKey.Val.Data[0], 5);
    EXPECT_EQ(wsRegHandleNext(h), wsRegNoMoreItems);
    wsRegHandleClose(h);
}

TEST_F(WsRegTest, CopyAndDelete) {
    uint32_t number = 11;
    const char16_t* text = u"deep";
    wsRegValueSet(u"Src", u"N", TypeDWord, MultiUnused, &number, 4);
    wsRegValueSet(u"Src\\Sub", u"T", TypeString, MultiUnused, &text, 0);

    // FALSE copies the key's values without its subkeys; TRUE below takes the subkeys too.
    wsRegKeyCopy(u"Src", u"Flat", FALSE);
    EXPECT_EQ(read(u"Flat", u"N"), (std::vector<uint8_t>{11, 0, 0, 0}));
    EXPECT_EQ(hive().openKey(u"Flat\\Sub"), kr::reg::Status::KeyNotFound);

    wsRegKeyCopy(u"Src", u"Deep", TRUE);
    EXPECT_EQ(read(u"Deep\\Sub", u"T"), read(u"Src\\Sub", u"T"));

    wsRegValueCopy(u"Src", u"N", u"Other\\Place", u"Copied");
    EXPECT_EQ(read(u"Other\\Place", u"Copied"), (std::vector<uint8_t>{11, 0, 0, 0}));

    // A value the copy area cannot hold stops the copy with an error
    // instead of leaving the destination silently short.
    ASSERT_EQ(hive().setValue(u"Big", u"Bin", kr::reg::Value::binary(std::vector<uint8_t>(2001, 1)), true),
              kr::reg::Status::Ok);
    EXPECT_EQ(krtest::thrownBy([] { wsRegKeyCopy(u"Big", u"BigCopy", TRUE); }), wsErrorValueRead);

    // With a value name only the value goes. The key stays, which is why the next read fails on
    // the value and not on opening the key.
    wsRegDelete(u"Deep\\Sub", u"T", FALSE);
    EXPECT_EQ(krtest::thrownBy([] { read(u"Deep\\Sub", u"T"); }), wsErrorValueRead);
    wsRegDelete(u"Deep", nullptr, TRUE);
    EXPECT_EQ(hive().openKey(u"Deep"), kr::reg::Status::KeyNotFound);
    wsRegDelete(u"Src", nullptr, FALSE);  // has a subkey: left alone
    EXPECT_EQ(hive().openKey(u"Src"), kr::reg::Status::Ok);
}

}  // namespace
