// The task manager, the store front and its volume table in the real
// service: the tm\ commands typed on the command screen, the screens of
// the task manager and the store-common code, and the volumes that the
// registry key "Volumes" gives the file layer before the record database
// opens its folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;
using krtest::Console;
using krtest::has;
using krtest::Svc;

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

class KrsvcTasks : public Svc {
protected:
    void registry(const std::u16string& key, const std::u16string& name, kr::reg::Value value) {
        ASSERT_EQ(kr::reg::Hive(root_ + "/registry").setValue(key, name, value, true), kr::reg::Status::Ok);
    }
    std::string screenShows(const std::string& name) { return krtest::screenShows(port_, name); }
};

TEST_F(KrsvcTasks, CommandsAndScreens) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    Console c(port_);
    ASSERT_TRUE(c.open());
    std::string help = c.ok("HELP tm\\");
    for (const char* line : {"PolicyCreate: Create a policy specification",
                             "PolicyDestroy: Destroy a policy specification",
                             "PolicyFindOpen: Open a find handle for policy specifications",
                             "PolicyFindFirst: Find the first policy specification",
                             "PolicyFindNextind the next policy specification",
                             "PolicyFindClose: Close a find handle for policy specifications",
                             "taskidget: Return the task id associated with the policy information.",
                             "policyspecget: Return the policy information associated with the policy information.",
                             "IsTaskSelfReplication: Return whether a self-replication task"})
        EXPECT_TRUE(has(help, line)) << line << "\n" << help;
    c.ok("DECLARE f : __tmpmFindHandle");
    c.ok("f = tm\\PolicyFindOpen 1");
    EXPECT_TRUE(has(c.ok("tm\\PolicyFindFirst f"), "Unused return: 0x0 (0)"));
    c.ok("tm\\PolicyFindClose f");

    // An address typed at the console keeps its 64 bits; one that names
    // nothing the command may use is refused with an error, and the service
    // goes on.
    EXPECT_TRUE(has(c.ok("DECLARE v : VOIDP; v = 0x7efd640031c0; OUTPUT v"), "void* v = 0x7efd640031c0"))
        << c.type("OUTPUT v");
    struct Refused {
        const char* line;
        const char* error;
    } refused[] = {
        {"tm\\PolicyFindFirst f", "Handle: 0x"},  // closed above
        {"tm\\PolicyFindFirst v", "Handle: 0x7efd640031c0 is not a live find handle of tm\\PolicyFindOpen"},
        {"tm\\taskidget v", "PolicySpec: 0x7efd640031c0 is not a live policy specification"},
        {"clib\\QueueCountGet v", "QueueHandle: 0x7efd640031c0 is not a live queue of clib\\QueueNew"},
        {"clib\\MemSet v 0 4", "Destination: 0x7efd640031c0 is not 4 bytes of memory the command processor handed out"},
        {"cs\\DumpCSHandle v", "csHandle: 0x7efd640031c0 is not a live session handle"},
    };
    for (const Refused& r : refused) {
        const std::string out = c.type(r.line);
        EXPECT_TRUE(has(out, std::string("**") + r.error)) << r.line << "\n" << out;
    }
    EXPECT_TRUE(has(c.ok("OUTPUT 6 * 7"), "= 42"));

    EXPECT_TRUE(has(screenShows("Task Management Service"), "Initialized"));
    EXPECT_NE(screenShows("Store Common (Dynamic)"), "");
    EXPECT_NE(screenShows("Store Common (Sync)"), "");
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

TEST_F(KrsvcTasks, VolumesFromTheRegistry) {
    const std::string replica = root_ + "/replica";
    fs::create_directories(replica);
    registry(std::u16string(kRootKey) + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(replica)));
    registry(kRootKey, u"JournalRoot", kr::reg::Value::sz(u"D:\\jr"));
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_TRUE(fs::exists(replica + "/jr/JOURNAL.DAT"));
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();

    // A value that is not a volume letter with an absolute folder stops the
    // start, naming the key and the value.
    registry(std::u16string(kRootKey) + u"\\Volumes", u"E", kr::reg::Value::sz(u"not/absolute"));
    EXPECT_NE(krtest::exitStatus(run({"-noservice"})), 0);
    const std::string said = err() + krtest::readAll(root_ + "/log/EventLog.log") + log();
    EXPECT_TRUE(has(said, "Volumes")) << said;
    EXPECT_TRUE(has(said, "\"E\"")) << said;
}

}  // namespace
