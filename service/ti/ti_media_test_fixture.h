// The administration module's tests of the storage-server entries: the
// session fixture with media services on the simulated library (10 empty
// slots unless the test says otherwise), and tapes put into it.
#pragma once

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "sdbridge/sdbridge.h"
#include "service/im/imglobal.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ti/ti_test_fixture.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"

class TiMediaTest : public TiSessionTest {
protected:
    void servicesStart() override {
        sdbLibraryReset();
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), u"UseAutoloaders", kr::reg::Value::binary({1}), true),
                  kr::reg::Status::Ok);
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", mediaLibrary().ini());
        msInitialize();
        msInitialize2();
        {
            msMutexGuard lock(msGlobalGet());
            msGlobalGet()->UseOffsiteTapes = FALSE;
        }
    }
    // The simulated library: 10 empty slots unless a test needs tapes.
    virtual krtest::MediaLibrary mediaLibrary() { return {}; }
    void servicesStop() override {
        __tiGlobal.bGotTapeDetails = false;
        if (msGlobalFind()) msDeinitialize();
        sdbLibraryReset();
    }
    static _msJBHandle jukebox() { return msmsJukeBoxScan(msGlobalGet(), nullptr); }
    static _msOLMHandle olmAt(uint32_t slot) {
        msMutexGuard lock(msGlobalGet());
        for (_msOLMHandle o = msmsOLMScan(jukebox(), nullptr); o; o = msmsOLMScan(jukebox(), o))
            if (o->Public.HomeSlotNumber == slot) return o;
        return nullptr;
    }
    // A tape record of the type, on line in the slot when one is given.
    static uint16_t tape(uint32_t type, uint32_t slot = 0) {
        KRmsMediaStruct m{};
        m.DataType = type;
        m.CreationDateTime = 1000000000;
        mssMediaCreate(&m);
        if (_msOLMHandle o = slot ? olmAt(slot) : nullptr) {
            msMutexGuard lock(msGlobalGet());
            o->Public.Media = m;
            o->Public.Inventoried = TRUE;
        }
        return m.Id;
    }
};
