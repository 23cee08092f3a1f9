// A storage server's catalog and configuration handled from the console
// on a real pair of hosts: the source's folder protected into the
// target's Holdfast store and run now; qbadmin's driver, as root in the
// target's host, deletes the source's volume from the target's catalog,
// exports the target's configuration into a file typed in its current
// folder, and after the policy was deleted imports it back from there.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/consolepair.h"
#include "tests/support/shell.h"

namespace {

using krtest::has;

class StoragePair : public e2e::ConsolePairTest {
protected:
    void SetUp() override { consolePairUp("qbstoree2e"); }
    // The target's catalog of the protected folder (vm\Dir with
    // properties): a stored file's line carries its attributes.
    std::string stored() {
        return pair_->dst->type("vm\\Dir \"\\\\\\\\" + src_ + "\\\\C:\\\\prot\" 0x900", 30000);
    }
    // The systems of the target's catalog with their volumes, as an
    // administrator's session lists them.
    std::string volumes() { return admin("catalog"); }
    // The console's driver in the target's host with its current folder
    // `folder` (entering the host's mount namespace leaves it at /).
    krtest::Shell driveIn(const std::string& folder, const std::vector<std::string>& steps) {
        std::string command = "timeout 300 " + krtest::shellQuoted(KR_HOST_SCRIPT) + " exec " +
                              krtest::shellQuoted(pair_->dir() + "/hosts") + " " + dst_ + " env -C " +
                              krtest::shellQuoted(folder) + " KR_ROOT=" + krtest::shellQuoted(pair_->env("DST_ROOT")) +
                              " XDG_CONFIG_HOME=" + krtest::shellQuoted(user_) +
                              " XDG_RUNTIME_DIR=" + krtest::shellQuoted(user_ + "/run") +
                              " QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 " + krtest::shellQuoted(QB_DRIVE) + " --";
        for (const std::string& step : steps) command += " " + krtest::shellQuoted(step);
        return krtest::shell(command);
    }
    // The policies of the target's pair from the source.
    std::string policies() {
        std::smatch m;
        const std::string pairs = admin("ppenum");
        if (!std::regex_search(pairs, m, std::regex("pair ([0-9]+) source " + src_ + " "))) return pairs;
        return admin("policyenum " + m[1].str());
    }
};

TEST_F(StoragePair, CatalogVolumeDeletedThenConfigurationExportedAndImported) {
    if (!pairIsUp()) return;
    std::ofstream(prot_ + "/kept.txt") << "a file the store keeps";
    std::string said;
    const uint32_t policy = pair_->protect("--store holdfast --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    ASSERT_TRUE(e2e::within(120, [&] { return has(stored(), "Attribs:"); }, 1000)) << stored();
    EXPECT_TRUE(has(volumes(), " volumes C:")) << volumes();
    // The server keeps the catalog of a volume that a running policy job
    // uses: the continuous job is stopped first.
    const std::string cancelled = admin("jobenum active jobcancel job");
    ASSERT_TRUE(has(cancelled, "jobcancel 0x00000000")) << cancelled;
    ASSERT_TRUE(noActiveJob(*pair_->dst)) << activeJobs(*pair_->dst);

    // The catalog: the source listed, its volume C: offered and deleted.
    krtest::Shell r = drive({"click", dst_, "verb", "edit", "selectrows", "lvwSystem", "0", "dump", "answer", "Yes",
                             "press", "cmdOk", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "selectrows lvwSystem 0 done")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("msgbox warning \"Quillbank Management Console\" Are you sure you "
                                                    "want to delete \\\\\\\\[^\\\\]+\\\\C from the catalog of " +
                                                    dst_ + "\\? -> Yes")))
        << r.out;
    EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
    EXPECT_FALSE(has(stored(), "Attribs:")) << stored();
    EXPECT_TRUE(has(volumes(), "catalog 0x00000000")) << volumes();
    EXPECT_FALSE(has(volumes(), " volumes C:")) << volumes();

    // The export into the console's current folder, by a typed name.
    const std::string folder = user_ + "/cwd";
    std::filesystem::create_directories(folder);
    r = driveIn(folder, {"click", dst_, "verb", "export", "set", "txtFilename", "exp1.ini", "press", "cmdOK", "log", "quit"});
    const std::string exported = e2e::readAll(folder + "/exp1.ini");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(exported, "[Quillbank Servers]")) << exported << r.out;
    EXPECT_TRUE(has(exported, "Server1=" + dst_)) << exported;
    EXPECT_TRUE(has(exported, " Policy protect]")) << exported;

    // The policy deleted; the import lists the target chosen and brings
    // the policy back.
    const std::string deleted = admin("policydelete " + std::to_string(policy));
    ASSERT_TRUE(has(deleted, "policydelete 0x00000000")) << deleted;
    ASSERT_FALSE(has(policies(), " protect ")) << policies();
    // The file chosen through Browse this time: its full name as chosen.
    r = driveIn(folder, {"click", dst_, "verb", "import", "filedialog", folder + "/exp1.ini", "press", "cmdBrowse",
                         "press", "cmdOK", "dump", "press", "cmdOK", "log", "quit"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Import Server Configuration")) << r.out;
    EXPECT_TRUE(has(r.out, "filedialog Import from file -> " + folder + "/exp1.ini")) << r.out;
    EXPECT_TRUE(has(r.out, "row lstServers [" + dst_ + "]")) << r.out;
    EXPECT_TRUE(has(r.out, "press cmdOK done\n")) << r.out;
    EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
    EXPECT_TRUE(has(policies(), " protect ")) << policies() << r.out;
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
