// The fixture of the media-services tests: a scratch root with the record
// database, the simulated storage device reset around every test, a
// DUREDER.INI written for the library a test describes, and both start-up
// rows as the service runs them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "sdbridge/sdbridge.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"

namespace mstest {

using krtest::MediaLibrary;

inline void regSet(const std::u16string& name, const kr::reg::Value& v) {
    ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine).setValue(imRegRootKeyNameGet(), name, v, true),
              kr::reg::Status::Ok);
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline MediaLibrary changer(uint32_t slots, uint32_t drives, std::vector<uint32_t> tapes) {
    MediaLibrary l;
    l.slots = slots;
    l.drives = drives;
    l.tapes = std::move(tapes);
    return l;
}
inline MediaLibrary magazine(uint32_t slots, std::vector<uint32_t> tapes) {
    MediaLibrary l = changer(slots, 1, std::move(tapes));
    l.magazine = true;
    return l;
}
// The first call of `function` fails with 0xFFFC0000 | low.
inline MediaLibrary injected(MediaLibrary l, const std::string& function, uint32_t low) {
    l.init = "CheckErrors=1\n";
    l.extra = "[ERRORCOUNT]\n" + function + "=1\n[ERRORCODES]\n" + function + "=" + std::to_string(low) + "\n";
    return l;
}

class MsTest : public DsdmTest {
protected:
    void SetUp() override {
        DsdmTest::SetUp();
        statusLog_ = std::make_unique<ecsmtest::StatusLog>();
        sdbLibraryReset();
        imSeamReset();
    }
    void TearDown() override {
        if (msGlobalFind()) msDeinitialize();
        sdbLibraryReset();
        statusLog_.reset();
        DsdmTest::TearDown();
    }
    void library(const MediaLibrary& l) { krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", l.ini()); }
    // Both rows, as the service starts them.
    void start() {
        msInitialize();
        msInitialize2();
    }
    static uintptr_t run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        return cpStandInRun(command, args);
    }
    _msJBHandle firstJukebox() { return msmsJukeBoxScan(msGlobalGet(), nullptr); }
    std::vector<_msOLMHandle> media(_msJBHandle j) {
        std::vector<_msOLMHandle> out;
        for (_msOLMHandle m = msmsOLMScan(j, nullptr); m; m = msmsOLMScan(j, m)) out.push_back(m);
        return out;
    }
    _msOLMHandle slot(_msJBHandle j, uint32_t home) {
        for (_msOLMHandle m : media(j))
            if (m->Public.HomeSlotNumber == home) return m;
        return nullptr;
    }

private:
    // The server's statuses go to its log in the record database.
    std::unique_ptr<ecsmtest::StatusLog> statusLog_;
};

}  // namespace mstest
