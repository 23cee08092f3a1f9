// The console's mappings and priority logic against the service in a test
// host: a new pair's mappings checked against another pair of the same
// target, the own pair's mappings stored and read back by the management
// program, and a policy moved to the bottom of its group and stored.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "ax/axlvwpairs.h"
#include "ax/axpair.h"
#include "ax/axpolicy.h"
#include "ax/axserver.h"
#include "console/policies/policyeditor.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "tests/support/axcalls.h"
#include "tests/support/axhost.h"
#include "tests/support/axinhost.h"

namespace {

using namespace axtest;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- inside the host ----

// Keeps the console's titled boxes too (they carry the application's title).
struct TitledSeam : Seam {
    QMessageBox::StandardButton TitledMessageBox(QWidget* parent, const QString&, const QString& text, QMessageBox::Icon icon,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) override {
        return MessageBox(parent, text, icon, buttons, defaultButton);
    }
};

TEST(MappingsInHost, CheckStoreAndReorder) {
    if (!std::getenv("MAPPINGS_CHILD")) GTEST_SKIP() << "runs inside a test host only";
    TitledSeam seam;
    InHostApp app("mappings_host_test", &seam);
    try {
        CObServerIterator it;
        CObServer* server = listServer(it, u"kra");
        ASSERT_NE(server, nullptr);
        server->Connect();
        CAxServer kra(server);
        QWidget form;
        auto* list = new QTreeWidget(&form);
        list->setObjectName("lvwMappings");
        auto* policies = new QTreeWidget(&form);
        policies->setObjectName("lvwPolicies");
        (new QPushButton(&form))->setObjectName("cmdPolicyUp");
        (new QPushButton(&form))->setObjectName("cmdPolicyDown");

        // kra as the source of a new pair whose C lands where "other"'s does.
        PolicyEditor::FillMappings("", "00200000000000000000000000", "", "C:\\>C:\\replica\\x|", list);
        EXPECT_TRUE(PolicyEditor::CheckNewPairMappings(&kra, &kra, list));
        EXPECT_EQ(seam.shown.join("|"), "The following mapping conflicts must be resolved:\r\n"
                                        "Drive C mapped to C:\\replica\\x conflicts with a mapping for system other");

        // The own pair's mappings stored as the list holds them.
        CObPlatformPair* own = ax::axFindPairBySource(server, server);
        ASSERT_NE(own, nullptr);
        CAxPlatformPair pair(own);
        PolicyEditor::FillMappings("", "00200000000000000000000000", "C:\\replica\\kra\\", "", list);
        EXPECT_TRUE(PolicyEditor::StoreMappings(&form, &pair));

        // p1 moved from the top of its group to the bottom, then stored.
        const int id = std::atoi(std::getenv("MAPPINGS_P1"));
        std::unique_ptr<QObject> p1(kra.POLookup(id));
        ASSERT_NE(p1, nullptr);
        int count = -1;
        PolicyEditor::FillPriorityList(&form, p1.get(), false, count);
        ASSERT_EQ(count, 3);
        ASSERT_EQ(policies->currentItem()->text(0), "p1");
        EXPECT_EQ(policies->indexOfTopLevelItem(policies->currentItem()), 0);
        PolicyEditor::PolicyDown(&form, p1.get());
        PolicyEditor::PolicyDown(&form, p1.get());
        EXPECT_EQ(policies->topLevelItem(2)->text(0), "p1");
        QMetaObject::invokeMethod(p1.get(), "RePrioritize");
        it.RudelyDisconnect();
    } catch (const CObException& e) {
        ADD_FAILURE() << kr::toOs(e.GetErrorMessage());
    }
}

// ---- the host ----

class MappingsHost : public AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("MAPPINGS_CHILD")) GTEST_SKIP() << "inside the host";
        startService({"kra"}, "mappings", KR_JNL_FAKE);
    }
    krtest::Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher("kra")) command.push_back(l);
        command.insert(command.end(), {CS_UICLIENT, "calls", "kra"});
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    // The priority of each policy, by its id.
    long priority(const std::string& id) {
        const auto r = calls({"policylookup", id});
        std::smatch m;
        const std::regex form("policylookup 0x00000000 id " + id + " name \\S+ .* priority ([0-9]+) jobtype ");
        EXPECT_TRUE(std::regex_search(r.out, m, form)) << r.out << r.err;
        return m.empty() ? -1 : std::stol(m[1].str());
    }
};

TEST_F(MappingsHost, ConflictsStoredMappingsAndPriority) {
    // Pair 1 is kra's own; "other" gets a pair of its own.
    const auto made = calls({"ppcreate", "other", "C", "C:\\replica\\x", "schedcreate", "policycreate", "p1", "1", "sched",
                             "2", "-", "policycreate", "p2", "1", "sched", "2", "-", "policycreate", "p3", "1", "sched", "2", "-"});
    const std::string out = made.out;
    std::vector<std::string> ids;
    const std::regex created("policycreate 0x00000000 id ([0-9]+)");
    for (auto i = std::sregex_iterator(out.begin(), out.end(), created);
         i != std::sregex_iterator(); ++i)
        ids.push_back((*i)[1].str());
    ASSERT_EQ(ids.size(), 3u) << made.out << made.err;
    const long before[] = {priority(ids[0]), priority(ids[1]), priority(ids[2])};
    // A policy of the other pair with rules: each reads back with its flags.
    const auto ruled = calls({"schedcreate", "exclude", "C:\\data\\tmp", "policycreate", "r", "2", "sched", "2", "C:\\data", "ruleslookup", "rules"});
    EXPECT_TRUE(has(ruled.out, "\nrule 0x00000003 C:\\data\\tmp\nrule 0x00000001 C:\\data\n")) << ruled.out << ruled.err;

    const auto child = runSelfInHost("MappingsInHost.*", {"MAPPINGS_CHILD=1", "MAPPINGS_P1=" + ids[0], "QT_QPA_PLATFORM=offscreen"}, 60);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_TRUE(has(child.out, "[  PASSED  ] 1 test")) << child.out << child.err;

    const auto pairs = calls({"ppenum"});
    EXPECT_TRUE(std::regex_search(
        pairs.out, std::regex(R"( source kra state [0-9]+ mappings C:\\>C:\\replica\\kra\\C\|Registry>C:\\replica\\kra\\Registry\|\n)")))
        << pairs.out;
    // p1 now ranks below both others, which it ranked above before.
    const long after[] = {priority(ids[0]), priority(ids[1]), priority(ids[2])};
    const bool higherIsLarger = before[0] > before[1];
    EXPECT_EQ(higherIsLarger ? before[0] > before[2] : before[0] < before[2], true) << before[0] << " " << before[2];
    EXPECT_EQ(higherIsLarger ? after[0] < after[1] && after[0] < after[2] : after[0] > after[1] && after[0] > after[2], true)
        << after[0] << " " << after[1] << " " << after[2];
}

}  // namespace
