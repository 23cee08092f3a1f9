// A server's configuration exported to a file and imported back, through
// axcall in a test host against the service: the file's sections and
// keys as written, one server written once however often it is exported,
// a deleted policy recreated by the import, and an existing one left
// alone (or replaced with -overwrite).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/profile/krprofile.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/axhost.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using axtest::AxServiceHost;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The output without its BeforeRPC and AfterRPC lines.
std::string results(const std::string& text) {
    return std::regex_replace(text, std::regex("event [A-Za-z]+RPC[^\n]*\n"), "");
}

class AxExportHost : public AxServiceHost {
protected:
    void SetUp() override {
        startService({"kra", "krb"}, "axexport", KR_JNL_FAKE);
        file_ = dir_ + "/export.ini";
    }

    krtest::Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher("kra"))
            command.push_back(l);
        command.insert(command.end(), {CS_UICLIENT, "calls", "kra"});
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    std::string value(const std::string& section, const std::string& key) const {
        std::u16string buffer(8192, u'\0');
        const uint32_t n = kr::profile::getString(kr::u16(section).c_str(), kr::u16(key).c_str(), u"", buffer.data(),
                                                  uint32_t(buffer.size()), file_);
        return kr::toOs(buffer.substr(0, n));
    }
    // "policy ID NAME pair 1 rules R" lines of pair 1's policies.
    std::string policies() { return calls({"policyenum", "1"}).out; }

    std::string file_;
};

// Policies of pair 1 as made by the service: p1 a scan with one rule on an
// always-on schedule (job type 3: the server refuses rules on a type-1
// policy), n3 on a schedule that is never on, t6 a test; the script s4 and
// the janitor j5.
TEST_F(AxExportHost, ExportedThenImportedBack) {
    const std::string rule = krtest::canonical(data_) + "\\A\\*";
    const auto made = calls({"mappingsset", "1", "C", "D:\\copy\\C", "schedcreate", "policycreate", "p1", "1",
                             "sched", "3:60", rule, "policytest", "t6", "1", "sched", "5", "policycreate", "s4", "0",
                             "sched", "4", "-", "schedcreate", "schedmodify", "sched", "off", "policycreate", "n3", "1",
                             "sched", "3:90", "-", "policycreate", "j5", "0", "sched", "5", "-"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex("policycreate 0x00000000 id ([0-9]+) rules [1-9]")))
        << made.out << made.err;
    const std::string p1 = m[1].str();
    ASSERT_TRUE(has(made.out, "schedmodify 0x00000000")) << made.out;

    // One exclusion, then the export, twice.
    const std::string flags = "-scripts -exclusions -sources";
    const auto out = axcall({"get", "6", "obj", "call", "5", "C:\\tmp\\*", "3", "obj", "@1", "put", "6", "@2", "call",
                             "82", file_, flags, "call", "82", file_, flags});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_FALSE(has(out.out, "msgbox")) << out.out;
    EXPECT_TRUE(has(out.out, "event Progress(17) Exporting server kra")) << out.out;
    EXPECT_TRUE(has(out.out, "event Progress(17) Exporting Pair kra << kra Policy \"p1\"")) << out.out;
    EXPECT_FALSE(has(out.out, "Policy \"t6\"")) << out.out;

    EXPECT_EQ(value("Quillbank Servers", "Server1"), "kra");
    EXPECT_EQ(value("Quillbank Servers", "Server2"), "");
    EXPECT_NE(value("kra Server", "Version"), "");
    EXPECT_EQ(value("kra Server", "Script1"), "s4");
    EXPECT_EQ(value("kra Server", "Script2"), "");
    EXPECT_EQ(value("kra Server", "Rule1").rfind("excludeall C:\\tmp\\*"), 0u) << value("kra Server", "Rule1");
    EXPECT_EQ(value("kra Server", "Source1"), "kra");
    EXPECT_NE(value("kra << kra Pair", "Mapping1").find('>'), std::string::npos);
    EXPECT_EQ(value("kra << kra Pair", "Policy1"), "p1");
    EXPECT_EQ(value("kra << kra Pair", "Policy2"), "n3");
    EXPECT_EQ(value("kra << kra Pair", "Policy3"), "");
    EXPECT_EQ(value("kra << kra Policy p1", "JobType"), "cyclic");
    EXPECT_EQ(value("kra << kra Policy p1", "Interval"), "60");
    EXPECT_EQ(value("kra << kra Policy p1", "Rule1"), "includeall " + rule);
    EXPECT_EQ(value("kra << kra Policy p1", "Schedule"), "");
    EXPECT_EQ(value("kra << kra Policy p1", "NetPercent"), "");
    EXPECT_EQ(value("kra << kra Policy p1", "Prescan"), "");
    EXPECT_EQ(value("kra << kra Policy t6", "Priority"), "");
    EXPECT_NE(value("kra Server", "DaysToKeepStatus"), "");
    EXPECT_EQ(value("kra Script s4", "JobType"), "script");
    // n3's schedule is never on: its marks have a section of their own.
    const std::string off = value("kra << kra Policy n3", "Schedule");
    ASSERT_NE(off, "");
    EXPECT_EQ(value("kra Schedule " + off, "Day1"), std::string(48, '0'));
    EXPECT_EQ(value("kra Schedule " + off, "Day7"), std::string(48, '0'));

    // p1 deleted on the server, then imported back: disabled, always on,
    // with its rule; n3 stays as it is.
    const auto gone = axcall({"call", "51", p1, "obj", "call", "12"});
    ASSERT_TRUE(has(gone.out, "call 12 = true")) << gone.out << gone.err;
    const std::string before = policies();
    ASSERT_FALSE(has(before, " p1 ")) << before;
    const auto in = axcall({"call", "81", file_, "-sources"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_TRUE(has(in.out, "call 81 =  kra;\n")) << in.out;
    EXPECT_TRUE(has(in.out, "event Progress(17) Importing Pair kra << kra Policy \"p1\"")) << in.out;
    EXPECT_TRUE(has(in.out, "event Progress(17) Policy \"n3\" already exists in pair kra << kra")) << in.out;
    EXPECT_FALSE(has(in.out, "msgbox")) << in.out;
    const std::string after = policies();
    ASSERT_TRUE(std::regex_search(after, m, std::regex("policy ([0-9]+) p1 pair 1 rules [1-9]"))) << after;
    const std::string again = m[1].str();
    const auto back = axcall({"call", "51", again, "obj", "get", "5", "get", "9"});
    EXPECT_TRUE(has(results(back.out), "get 5 = 1\nget 9 = " + std::string(336, '1') + "\n")) << back.out;

    // A second import changes nothing and says why; -overwrite makes p1
    // anew.
    const auto twice = axcall({"call", "81", file_, "-sources"});
    EXPECT_TRUE(has(twice.out, "event Progress(17) Policy \"p1\" already exists in pair kra << kra")) << twice.out;
    EXPECT_EQ(policies(), after);
    const auto over = axcall({"call", "81", file_, "-sources -overwrite"});
    EXPECT_TRUE(has(over.out, "call 81 =  kra;\n")) << over.out;
    EXPECT_FALSE(has(over.out, "msgbox")) << over.out;
    const std::string replaced = policies();
    EXPECT_TRUE(std::regex_search(replaced, m, std::regex("policy ([0-9]+) p1 pair 1 rules [1-9]"))) << replaced;
    EXPECT_NE(m[1].str(), again) << replaced;

    // Scripts: an existing one is reported; with -overwrite it is made
    // anew, disabled.
    const std::string own = calls({"policyenum", "0"}).out;
    ASSERT_TRUE(std::regex_search(own, m, std::regex("policy ([0-9]+) s4 "))) << own;
    const std::string s4 = m[1].str();
    const auto scripts = axcall({"call", "81", file_, "-scripts"});
    EXPECT_TRUE(has(scripts.out, "event Progress(17) Script \"s4\" already exists on server kra")) << scripts.out;
    const auto made4 = axcall({"call", "81", file_, "-scripts -overwrite"});
    EXPECT_FALSE(has(made4.out, "msgbox")) << made4.out;
    const std::string own2 = calls({"policyenum", "0"}).out;
    ASSERT_TRUE(std::regex_search(own2, m, std::regex("policy ([0-9]+) s4 "))) << own2;
    EXPECT_NE(m[1].str(), s4) << own2;
}

// A file written by hand: a source the console does not know is passed
// over; -confirm asks first (the batch answer is yes); a policy that
// -overwrite deleted and the server then refuses (no job type) is named.
TEST_F(AxExportHost, ImportOfAHandWrittenFile) {
    const std::string rule = krtest::canonical(data_) + "\\A\\*";
    const auto made = calls({"mappingsset", "1", "C", "D:\\copy\\C", "schedcreate", "policycreate", "p1", "1",
                             "sched", "3:60", rule});
    ASSERT_TRUE(has(made.out, "policycreate 0x00000000 id ")) << made.out << made.err;
    std::ofstream(file_) << "[kra Server]\nSource1=nosuch\nSource2=kra\nTarget1=nosuch\n"
                         << "[kra << kra Pair]\nMapping1=C:\\>D:\\copy\\C\nPolicy1=p1\n"
                         << "[kra << kra Policy p1]\nRule1=includeall " << rule << "\n";
    const auto in = axcall({"call", "81", file_, "-sources -targets -overwrite -confirm"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_TRUE(has(in.out, "msgbox Import server kra?\n")) << in.out;
    EXPECT_TRUE(has(in.out, "call 81 =  kra;\n")) << in.out;
    EXPECT_TRUE(has(in.out, "Policy \"p1\" was deleted and could not be created anew.")) << in.out;
    EXPECT_TRUE(has(in.out, "event RPCError(16) ")) << in.out;
    EXPECT_FALSE(has(policies(), " p1 ")) << policies();
}

// kra sends to krb, where no service runs: krb is listed as a target,
// cannot be connected to export, and is written nowhere else.
TEST_F(AxExportHost, ATargetThatCannotBeReached) {
    const auto added = calls({"destadd", "krb", "dests"});
    ASSERT_TRUE(has(added.out, "dests 0x00000000 count 1")) << added.out << added.err;
    const auto out = axcall({"call", "82", file_, "-targets"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_TRUE(has(out.out, "msgbox Unable to connect to system krb to export\n")) << out.out;
    EXPECT_EQ(value("Quillbank Servers", "Server1"), "kra");
    EXPECT_EQ(value("Quillbank Servers", "Server2"), "");
    EXPECT_EQ(value("kra Server", "Target1"), "krb");
    EXPECT_EQ(value("kra Server", "Source1"), "");
    EXPECT_EQ(value("krb Server", "Version"), "");
}

} // namespace
