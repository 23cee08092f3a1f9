// Test support of the recovery for tests that run media services on the
// simulated library and the record database: tapes labelled and given
// copies of the server's datasets for real, and the folders a recovery
// works on (the test's own, each with an "old" file).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "service/im/imglobal.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/pm/dr/pmdrdss_test_env.h"
#include "service/ws/wsreg.h"
#include "tests/support/dstape.h"

namespace pmdrtest {

using Files = std::vector<DatasetFile>;

// Labels the tape in home slot k + 1 of the library for ops[k] (0: left
// blank) and writes copies[k] copies of sets[k] to it, each in a later
// second. Media services run; the library's queues are served afterwards.
inline void tapesWrite(const std::vector<uint32_t>& ops, const std::vector<int>& copies, const std::vector<Files>& sets) {
    for (uint32_t k = 0; k < ops.size(); ++k) {
        if (!ops[k]) continue;
        datasetsPut(sets[k]);
        const uint16_t id = krtest::datasetsToTape(k + 1, ops[k], copies[k]);
        datasetsRemove(sets[k]);
        ASSERT_NE(id, msTapeIdNone) << "no tape in slot " << k + 1;
    }
}

// The folders a recovery sets aside, under `base`: the protected dataset
// directory ("restored", the running record database keeps its own), the
// unprotected one, the journal root and the cache.
class RecoveryFolders {
public:
    void make(const std::string& base) {
        base_ = base;
        for (const char* d : {"restored", "unprot", "journal", "cache/sub"}) std::filesystem::create_directories(at(d));
        restoreFolderSet(at("restored"));
        put("restored/OLD.DAT", "old");
        put("unprot/U.DAT", "u");
        put("journal/J0001", "j");
        put("cache/sub/slot", "c");
        valueSet(imValueUnprotectedDatasetDirectory, at("unprot"));
        valueSet(imValueJournalRoot, at("journal"));
        valueSet(u"CachePath", at("cache"));
    }
    std::string at(const std::string& rel) const { return base_ + "/" + rel; }
    // The old files all where they were, no set-aside folder left.
    bool oldInPlace() const {
        for (const char* f : {"restored/OLD.DAT", "unprot/U.DAT", "journal/J0001", "cache/sub/slot"})
            if (!std::filesystem::exists(at(f))) return false;
        return noSetAsideLeft();
    }
    bool oldGone() const {
        for (const char* f : {"restored/OLD.DAT", "unprot/U.DAT", "journal/J0001", "cache/sub"})
            if (std::filesystem::exists(at(f))) return false;
        return noSetAsideLeft();
    }
    bool restored(const Files& files) const { return datasetsIn(at("restored"), files); }

private:
    void put(const std::string& rel, const std::string& text) const { std::ofstream(at(rel)) << text; }
    static void valueSet(const char16_t* name, const std::string& path) {
        const std::u16string v = kr::fs::fromOs(path);
        const char16_t* text = v.c_str();
        wsRegValueSet(imRegRootKeyNameGet(), name, TypeString, MultiUnused, &text, 0);
    }
    bool noSetAsideLeft() const {
        for (const auto& e : std::filesystem::recursive_directory_iterator(base_))
            if (e.path().string().find(".setaside") != std::string::npos) return false;
        return true;
    }
    std::string base_;
};

}  // namespace pmdrtest
