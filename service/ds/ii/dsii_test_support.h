// What the key index tests share: a fixture with the file layer started
// over the test's root, and key values of both types.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/ii/dsii.h"
#include "tests/support/krbase_env.h"

namespace dsiitest {

// root, with a small journal.
class Dsii : public KrBaseTest {
protected:
    std::string settings() override { return "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\n"; }
    void SetUp() override {
        KrBaseTest::SetUp();
        layerStart();
    }
    void TearDown() override {
        gshHashMaskSet(0xFFFFFFFFu);
        dsfjDeinitialize();
        KrBaseTest::TearDown();
    }
    void layerStart() { dsfjInitializeAt({kr::fromOs(root() + "/journal"), {kr::fromOs(root())}}); }
    // A killed process: the layer forgets everything unwritten, the open
    // indexes go without a write, and the next start undoes what the
    // journal holds.
    void crash(std::vector<__dsiiHandle> open) {
        dsfjAbandon();
        for (__dsiiHandle h : open) {
            delete h->HashHandle;
            pismMutexClose(h->HashProtection);
            delete h;
        }
        layerStart();
    }
    std::u16string path(const std::string& name) { return kr::fromOs(root() + "/" + name); }
    bool exists(const std::u16string& p) { return std::filesystem::exists(kr::toOs(p)); }
};

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A key value of either type, kept alive for the call that takes its address.
struct Key {
    uint32_t type;
    std::u16string text;
    uint32_t number = 0;
    const void* address() const { return type == dsiiKeyCHARPZ ? static_cast<const void*>(text.c_str()) : &number; }
};

inline Key keyOf(uint32_t type, uint32_t i) {
    if (type == dsiiKeyCHARPZ) return {type, kr::format(u"Key-%u", i)};
    return {type, u"", i * 2654435761u};
}

struct TypeCase {
    const char* name;
    uint32_t type;
    uint16_t keySize;  // as a dataset header gives it
};

const TypeCase kTypes[] = {
    {"string", dsiiKeyCHARPZ, 32},
    {"number", dsiiKeyUINT32, 0},  // a dataset keeps no size for number keys
};

}  // namespace dsiitest

using dsiitest::Dsii;
