// The health check loads the device by file name and binds every function
// by name; nothing else of the library is visible.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/root/krroot.h"
#include "platform/sms/krsms.h"
#include "tests/support/scratch.h"

namespace {

TEST(SdbridgeLoad, EveryInterfaceFunctionBindsByName) {
    const std::string root = krtest::freshDir("sdbload");
    // The environment is set before dlopen, so library code that runs while it loads already finds
    // the scratch root there.
    setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root);
    // RTLD_NOW resolves the library's undefined functions here, so one that is missing fails the
    // load and not some later call. RTLD_LOCAL keeps its symbols out of the global scope, which
    // leaves dlsym on this handle as the way to reach them.
    void* lib = dlopen((std::string(SDBRIDGE_DIR) + "/" + smsLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // In the health check's order.
    const char* names[] = {
        "NWSMSDConnectToSDI", "NWSMSDReleaseSDI",     "NWSMSDListObjects",       "NWSMSDReserveObject",
        "NWSMSDReleaseObject", "NWSMSDMediaMount",    "NWSMSDMediaDismount",     "NWSMSDSessionOpenForWriting",
        "NWSMSDSessionClose", "NWSMSDSessionWriteData", "NWSMSDMediaLabel",      "NWSMSDMediaHeaderReturn",
        "NWSMSDMediaPosition", "NWSMSDMoveObject",    "NWSMSDGetObjectInfo",     "NWSMSDWriteRawData",
        "NWSMSDReadRawData",  "NWSMSDMediaDelete",    "NWSMListSDIs",            "NWSMSDTapeAlertsGet",
    };
    for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The codec and the internals stay inside.
    EXPECT_EQ(dlsym(lib, "_Z18_msfidFieldGetNextPKhjP15SMDF_FIELD_DATA"), nullptr);

    const auto list = reinterpret_cast<NWSMListSDIsFn>(dlsym(lib, "NWSMListSDIs"));
    const auto connect = reinterpret_cast<NWSMSDConnectToSDIFn>(dlsym(lib, "NWSMSDConnectToSDI"));
    const auto release = reinterpret_cast<NWSMSDReleaseSDIFn>(dlsym(lib, "NWSMSDReleaseSDI"));
    NWSM_NAME_LIST* sdis = nullptr;
    // Listing works before any connection exists. The assertion guards sdis, which the connect
    // call dereferences.
    ASSERT_EQ(list("*", &sdis), 0u);
    uint32_t connection = 0;
    ASSERT_EQ(connect(sdis->name, &connection, u"Software\\Korrind Systems\\Quillbank\\2.0"), 0u);
    EXPECT_EQ(connection, smsConnectionWord);
    EXPECT_EQ(release(&connection), 0u);
    EXPECT_EQ(connection, 0u);
    // Unloading comes last, because the function pointers bound above are void once the library is
    // unmapped. A result of 0 means success.
    EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
