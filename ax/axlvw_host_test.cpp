// The servers list against the service in a test host: the program runs
// itself inside host kra (its "child" test), lists the known servers with
// a connected server as the context, and draws the list as a PNG.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "axdispatch.h"
#include "axlvw.h"
#include "axserver.h"
#include "axstate.h"
#include "ob/obiter.h"
#include "tests/support/axhost.h"
#include "tests/support/axinhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The body is empty because only the function's address matters: the child compares it with each
// server's m_pfnPairNotify to see whether the list hooked that server.
void pairSeen(uintptr_t, CObPlatformPair*) {}

// The count comes first and each row has its own line, so the parent can match a whole block of
// text and notice an extra, missing or reordered row.
QString rowsOf(CAxLvw* lvw) {
    QString out = QString("rows %1\n").arg(lvw->ItemCount());
    for (int r = 0; r < lvw->ItemCount(); ++r)
        out += QString("row %1 %2 image %3\n").arg(r).arg(lvw->ItemField(r, 0)).arg(lvw->GetIcon(r));
    return out;
}

// Inside host kra: AXLVW_CHILD names the directory for the PNG.
TEST(AxLvwHostChild, ServersOfTheIterator) {
    const char* dir = std::getenv("AXLVW_CHILD");
    // In an ordinary run of the test program the variable is unset, so this test is skipped. It
    // does its work only when the parent test starts the program again.
    if (!dir)
        GTEST_SKIP() << "run by AxLvwHost inside a test host";
    // Qt picks its platform plugin while the application object is constructed, so this has to
    // come before app.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    axtest::InHostApp app("axlvw_host_test");
    app.setFont(QFont("DejaVu Sans", 9));
    QString out;
    {
        CObServerIterator it;
        it.Initialize({u"kra", u"krb"});
        it.NewCServer(u"krc", 0, 0, u"krc");
        CObServer* kra = axtest::findServer(it, u"kra");
        ASSERT_TRUE(kra);
        kra->Connect();
        out += QString("connected %1\n").arg(kra->IsConnected());
        // The iterator has to be in place before the control is created, because a new control
        // fills itself at once.
        ax::axSetServerIterator(&it);
        ax::axSetPairChangedCallback(pairSeen);
        {
            std::unique_ptr<CAxLvw> lvw(static_cast<CAxLvw*>(ax::createControl("KR.AxLvwCtrl.1")));
            CAxServer context(kra, "kra");
            // Identity 24 sets usage 0 and the context in one call. The empty last argument leaves
            // the column widths alone, and an hr of 0 gives the "set 0" the parent expects.
            const ax::AxResult set = ax::axDispatch(
                lvw.get(), 24, ax::AxMethod, {0, QVariant::fromValue<QObject*>(&context), QVariant()});
            out += QString("set %1\n").arg(set.hr);
            out += rowsOf(lvw.get());
            if (auto* item = qobject_cast<CAxServer*>(ax::axDispatch(lvw.get(), 26, ax::AxGet, {0}).value.value<QObject*>())) {
                out += QString("item %1 owner %2\n")
                           .arg(QString::fromStdU16String(item->server()->m_DisplayName))
                           .arg(item->ownerList() == lvw.get());
                // Item hands out an object that the caller owns, so it is deleted here; the same
                // goes for the Context object below.
                delete item;
            }
            if (auto* ctx = qobject_cast<CAxServer*>(ax::axDispatch(lvw.get(), 9, ax::AxGet).value.value<QObject*>())) {
                out += QString("context %1\n").arg(ctx->server() == kra);
                delete ctx;
            }
            // This walks the iterator itself, not the list, so kra appears here although the list
            // leaves out its own context server.
            void* find = it.SVFindOpen(0);
            while (CObServer* s = it.SVFindNext(find))
                out += QString("pairs %1 %2\n")
                           .arg(QString::fromStdU16String(s->m_DisplayName))
                           .arg(s->m_pfnPairNotify == pairSeen);
            it.SVFindClose(find);
            // The size is fixed because the parent checks the PNG for exactly 260 by 90 pixels.
            lvw->resize(260, 90);
            lvw->show();
            QCoreApplication::processEvents();
            out += QString("png %1\n").arg(lvw->grab().save(QString("%1/servers.png").arg(dir)));
            ax::axSetCommandLine("qbadmin -noforeign");
            // The switch only matters when the list fills again, hence the Refresh (-550). The two
            // rows then shrink to krb, since krc was added by NewCServer and was not among the
            // names given to Initialize.
            ax::axDispatch(lvw.get(), -550, ax::AxMethod);
            out += "noforeign\n" + rowsOf(lvw.get());
            ax::axSetCommandLine(QString());
        }
        // The iterator is a local of this block, so the library must let go of it before the block
        // ends. The control is already gone by then, as it lives in the inner block.
        ax::axSetServerIterator(nullptr);
    }
    // The closing "end" lets the parent prove that no further row follows the last one it expects.
    std::cout << out.toStdString() << "end\n";
}

class AxLvwHost : public axtest::AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AXLVW_CHILD"))
            GTEST_SKIP() << "the child runs only its own test";
        startService({"kra", "krb", "krc"}, "axlvw", KR_JNL_FAKE);
    }
};

TEST_F(AxLvwHost, ServersListRendersItsRows) {
    const std::string png = dir_ + "/servers.png";
    // The filter selects the child test, and the variable both switches it on and tells it where
    // to write the PNG, which is read back below.
    const auto r = runSelfInHost("AxLvwHostChild.*", {"AXLVW_CHILD=" + dir_}, 90);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "connected 1\nset 0\n")) << r.out;
    // The context server is not listed; the others are, by name.
    EXPECT_TRUE(has(r.out, "rows 2\nrow 0 krb image 0\nrow 1 krc image 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "item krb owner 1\ncontext 1\n")) << r.out;
    // A new control fills as usage 0 without a context: kra was listed too.
    EXPECT_TRUE(has(r.out, "pairs kra 1\npairs krb 1\npairs krc 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "png 1\n")) << r.out;
    // Only listed or discovered servers with "-noforeign".
    EXPECT_TRUE(has(r.out, "noforeign\nrows 1\nrow 0 krb image 0\nend\n")) << r.out;
    const QImage shot(QString::fromStdString(png));
    EXPECT_EQ(shot.size(), QSize(260, 90));
    // Setting AXLVW_PNG keeps a copy of the picture for viewing; overwriting lets repeated runs
    // use the same target.
    if (const char* keep = std::getenv("AXLVW_PNG"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

} // namespace
