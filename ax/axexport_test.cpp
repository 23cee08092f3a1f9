// The export file's keys without a server: job parameters and rules
// written and read back through a real INI file, values past the profile
// buffer's old limit, and a file that cannot be written.
#include "axexportfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "axstate.h"
#include "axsys.h"
#include "axtestkit.h"
#include "ob/obconfig.h"
#include "platform/profile/krprofile.h"
#include "tests/support/child.h"

namespace {

using namespace ax;

// Stands in for the user interface while it lives: each message box is recorded and answered with
// the button passed last, so no test waits for a click. The destructor takes the seam away again,
// so declare it before the objects whose messages it must catch.
struct Boxes : CUiSeam {
    QStringList shown;
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons, QMessageBox::StandardButton b) override {
        shown << text;
        return b;
    }
    Boxes() { SetUiSeam(this); }
    ~Boxes() override { SetUiSeam(nullptr); }
};

// Gives the tests a folder named by process id, so parallel runs do not meet. Tests inside one
// process get the same name, which works because TearDown deletes the folder after each.
class AxExportFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        axtest::app();
        dir_ = std::filesystem::temp_directory_path() / ("axexport." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    QString file(const char* name) const { return QString::fromStdString((dir_ / name).string()); }
    std::filesystem::path dir_;
};

// Fills the replication branch of the union for whatever type number it is given. Capacity 500 and
// interval 90 are fixed so that a check can tell a value that made the trip from an import
// default.
KRpsJobParamsStruct replication(uint32_t type, uint32_t flags, uint32_t percent, uint32_t setting) {
    KRpsJobParamsStruct p{};
    p.jobtype = type;
    p.U.scanIntRep.common.Flags = flags;
    p.U.scanIntRep.common.netCapacity = 500;
    p.U.scanIntRep.common.netPercent = percent;
    p.U.scanIntRep.common.setting = setting;
    p.U.scanIntRep.interval = 90;
    return p;
}

TEST_F(AxExportFileTest, JobParametersRoundTrip) {
    struct Case {
        KRpsJobParamsStruct written;
        const char* keys;  // the keys written besides NetCapacity, in no order
        uint32_t type, flags, percent, setting, interval;
    };
    // Setting 2 and percents outside 1 to 99 write no key, so they must come back from the
    // import's defaults: percent 0 in the second row reads as 100, and setting 0 in the last row
    // reads as 2.
    const Case cases[] = {
        // No prescan survives; other flags are read back with the import's
        // preset bit 8.
        {replication(3, 4, 50, 1), "JobType=cyclic Prescan=no NetPercent=50 Xactions=write-order Interval=90", 3,
         4 | 8, 50, 1, 90},
        {replication(2, 3, 0, 3), "JobType=dynamic RunToCompletion=yes GroupOrdering=yes Xactions=external", 2,
         1 | 2 | 8, 100, 3, 0},
        {replication(10, 0, 100, 2), "JobType=registry Interval=90", 10, 8, 100, 2, 90},
        // Written by its type, read back as a cyclic scan that never repeats.
        {replication(1, 0, 99, 0), "JobType=sync-once NetPercent=99", 3, 8, 99, 2, 0xFFFFFFFFu},
    };
    int n = 0;
    for (const Case& c : cases) {
        AxExportFile out(file("params.ini"), {});
        // Each case gets its own section, P1 to P4, of the one file, so the absence checks below
        // cannot see keys of an earlier case.
        out.setSection(QString("P%1").arg(++n));
        axWriteJobParams(out, c.written);
        for (const QString& kv : QString(c.keys).split(u' ')) {
            const QStringList parts = kv.split(u'=');
            EXPECT_EQ(out.read(parts[0]), parts[1]) << c.keys;
        }
        for (const char* absent : {"RunToCompletion", "GroupOrdering", "Prescan", "NetPercent", "Xactions"})
            if (!QString(c.keys).contains(absent)) {
                EXPECT_TRUE(out.read(absent).isEmpty()) << absent << " in " << c.keys;
            }
        EXPECT_EQ(out.readInt("NetCapacity", -1), 500);
        KRpsJobParamsStruct back{};
        axReadJobParams(out, back);
        EXPECT_EQ(back.jobtype, c.type) << c.keys;
        EXPECT_EQ(back.U.scanIntRep.common.Flags, c.flags) << c.keys;
        EXPECT_EQ(back.U.scanIntRep.common.netPercent, c.percent) << c.keys;
        EXPECT_EQ(back.U.scanIntRep.common.setting, c.setting) << c.keys;
        EXPECT_EQ(back.U.scanIntRep.common.DestStore, 1u) << c.keys;
        EXPECT_EQ(back.U.scanIntRep.common.netCapacity, 500u) << c.keys;
        if (c.type == 3 || c.type == 10) {
            EXPECT_EQ(back.U.scanIntRep.interval, c.interval) << c.keys;
        }
    }
    // A test policy writes nothing; an unknown type leaves the parameters.
    AxExportFile out(file("params.ini"), {});
    out.setSection("Test");
    axWriteJobParams(out, replication(6, 0, 50, 1));
    EXPECT_TRUE(out.read("JobType").isEmpty());
    // The import returns before it clears anything when it finds no known JobType, so values set
    // beforehand show whether it touched the record.
    KRpsJobParamsStruct kept = replication(6, 0, 50, 1);
    axReadJobParams(out, kept);
    EXPECT_EQ(kept.jobtype, 6u);
    EXPECT_EQ(kept.U.scanIntRep.common.netPercent, 50u);
}

TEST_F(AxExportFileTest, ScriptsRulesAndLongValues) {
    AxExportFile out(file("long.ini"), "-scripts -sources");
    EXPECT_TRUE(out.flag("-scripts"));
    EXPECT_FALSE(out.flag("-Sources"));
    EXPECT_FALSE(out.flag("-targets"));
    out.setSection("kra Script s");
    // A command as long as the record holds, beyond the old 1023.
    KRpsJobParamsStruct script{};
    script.jobtype = 4;
    // Ten characters and 249 more make 259; with the closing zero that fills all 260 places of the
    // command.
    const std::u16string command = u"/bin/true " + std::u16string(249, u'x');
    std::memcpy(script.U.script.cmd, command.c_str(), (command.size() + 1) * sizeof(char16_t));
    axWriteJobParams(out, script);
    KRpsJobParamsStruct back{};
    axReadJobParams(out, back);
    EXPECT_EQ(back.jobtype, 4u);
    EXPECT_EQ(std::u16string(back.U.script.cmd), command);

    // Every keyword; a path of 3000 characters survives the round trip.
    const QString deep = "C:\\" + QString(3000, u'd') + "\\*";
    const QStringList texts{"include C:\\a\\*", "includeall C:\\b\\*", "exclude C:\\c\\*", "excludeall " + deep};
    CObRuleset rules;
    axRulesFromTexts(texts, rules);
    ASSERT_EQ(rules.m_Rules.size(), 4u);
    EXPECT_EQ(rules.m_Rules[3]->GetFlags() & 3u, 3u);
    // Saving the section first lets the rules go to another one and the script's section come back
    // with pop.
    out.push();
    out.setSection("kra Server");
    out.writeList("Rule", axRuleTexts(rules));
    EXPECT_EQ(out.readList("Rule"), texts);
    out.pop();
    EXPECT_EQ(out.section(), "kra Script s");
    // Anything but the four keywords is a plain include.
    CObRuleset odd;
    axRulesFromTexts({"skip C:\\e\\*"}, odd);
    ASSERT_EQ(odd.m_Rules.size(), 1u);
    EXPECT_EQ(odd.m_Rules[0]->GetFlags() & 3u, 0u);
}

TEST_F(AxExportFileTest, AFailedWriteIsReportedOnceNamingTheFile) {
    Boxes boxes;
    CAxSys sys;
    QStringList errors;
    QObject::connect(&sys, &CAxSys::RPCError, [&](const QString& m) { errors << m; });
    // The write reports its failure without an owner; the control is made current so that RPCError
    // has an object to come from.
    axSetCurrentSystemControl(&sys);
    const QString missing = file("nosuch/folder/out.ini");
    AxExportFile out(missing, {});
    out.setSection("Quillbank Servers");
    out.write("Server1", "kra");
    out.write("Server2", "krb");
    axClearCurrentSystemControl(&sys);
    // Two writes failed, yet one box is expected, because the file object remembers that it has
    // reported.
    ASSERT_EQ(boxes.shown.size(), 1) << boxes.shown.join("\n").toStdString();
    EXPECT_TRUE(boxes.shown[0].contains(missing)) << boxes.shown[0].toStdString();
    EXPECT_EQ(errors, boxes.shown);
}

// A writer killed in the middle of an export: every key it wrote before
// the kill is in the file, which still reads as a profile.
TEST_F(AxExportFileTest, KilledWhileWritingLosesNothingWritten) {
    const QString name = file("killed.ini");
    krtest::Child child([&](FILE* out, int) {
        AxExportFile writer(name, {});
        writer.setSection("Quillbank Servers");
        for (int n = 1; n <= 2000; ++n) {
            writer.write(QString("Server%1").arg(n), QString("server%1").arg(n));
            // The number goes out only after its write has returned, and is flushed at once, so a
            // number the parent has read proves that key was written before the kill.
            std::fprintf(out, "%d\n", n);
            std::fflush(out);
        }
    });
    int written = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string got = child.line(5000);
        ASSERT_FALSE(got.empty());
        written = std::stoi(got);
    }
    child.kill();
    AxExportFile reader(name, {});
    reader.setSection("Quillbank Servers");
    const QStringList servers = reader.readList("Server");
    // The child may get further than the 40 numbers read before it dies, so more keys are fine and
    // fewer are not. The list ends at the first gap, so its size also proves there is none below
    // that count.
    ASSERT_GE(servers.size(), written);
    for (qsizetype i = 0; i < servers.size(); ++i)
        EXPECT_EQ(servers[i], QString("server%1").arg(i + 1));
}

} // namespace
