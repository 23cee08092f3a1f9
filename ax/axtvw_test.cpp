// The tree control through its dispatch identities: its contract, the
// one-root tree, the local tree of design mode and "-demo" over real
// folders, expansion and its refusal during a remote call, Select, clicks
// and the persistent Path.
#include "axtvw.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "axdispatch.h"
#include "axserver.h"
#include "axstate.h"
#include "platform/fs/krfs.h"
#include "terminal/uiseam.h"
#include "tests/support/qtapp.h"

using namespace ax;

namespace {

QApplication& app() {
    QApplication& a = krtest::qtApp("axtvw_test");
    a.setFont(QFont("DejaVu Sans", 9));
    return a;
}

struct Beeps : CUiSeam {
    int beeps = 0;
    QStringList boxes;
    void Beep(int, int) override { ++beeps; }
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
        boxes << text;
        return QMessageBox::Ok;
    }
};

// The events of one control as "Name args" lines.
struct Events {
    explicit Events(QObject* source) {
        id = axAddEventSink([this, source](QObject* s, const AxMember& e, const QVariantList& args) {
            if (s != source)
                return;
            QString line = e.name;
            for (const QVariant& a : args)
                line += ' ' + a.toString();
            seen << line;
        });
    }
    ~Events() { axRemoveEventSink(id); }
    QStringList take() { return std::exchange(seen, {}); }
    int id;
    QStringList seen;
};

QStringList childTexts(const QTreeWidgetItem* node) {
    QStringList out;
    for (int i = 0; i < node->childCount(); ++i)
        out << (CAxTvw::IsPlaceholder(node->child(i)) ? QString("<placeholder>") : node->child(i)->text(0));
    return out;
}

QTreeWidgetItem* childNamed(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; i < node->childCount(); ++i)
        if (node->child(i)->text(0) == text)
            return node->child(i);
    return nullptr;
}

class AxTvwTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        axSetCommandLine(QString());
        SetUiSeam(&seam_);
        const char* base = std::getenv("KR_TEST_TMP");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/axtvw-XXXXXX";
        ASSERT_TRUE(mkdtemp(templ.data()));
        dir_ = templ;
        // C: is this folder: b and A with folders, "empty" none, a file.
        for (const char* d : {"A/B", "A/c/D", "b/x", "empty"})
            std::filesystem::create_directories(dir_ + "/" + d);
        std::ofstream(dir_ + "/file.txt") << "f";
        std::filesystem::create_directory_symlink(dir_ + "/A", dir_ + "/link");
        ASSERT_TRUE(kr::fs::volumesSet({{u'C', dir_}}));
        tvw_.reset(static_cast<CAxTvw*>(createControl("KR.AxTvwCtrl.1")));
        ASSERT_TRUE(tvw_);
    }
    void TearDown() override {
        tvw_.reset();
        kr::fs::volumesReset();
        axSetCommandLine(QString());
        SetUiSeam(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    QVariant get(int dispid) { return axDispatch(tvw_.get(), dispid, AxGet).value; }
    int32_t put(int dispid, const QVariant& v) { return axDispatch(tvw_.get(), dispid, AxPut, {v}).hr; }
    int32_t call(int dispid, const QVariantList& args = {}) { return axDispatch(tvw_.get(), dispid, AxMethod, args).hr; }
    QTreeWidgetItem* top(int i) { return tvw_->tree()->topLevelItem(i); }

    Beeps seam_;
    std::string dir_;
    std::unique_ptr<CAxTvw> tvw_;
};

// Every member answers a late-bound call of its kind (the tables
// themselves are checked with the other interfaces).
TEST_F(AxTvwTest, EveryMemberAnswers) {
    EXPECT_EQ(axInterfaceOf(tvw_.get()), axInterface("_DAxTvw"));
    EXPECT_EQ(axEventsOf(tvw_.get()), axInterface("_DAxTvwEvents"));
    // Every member answers a late-bound call of its kind.
    for (const AxMember& m : axInterface("_DAxTvw")->members) {
        const unsigned invoke = m.kind == AxKind::Method ? AxMethod : AxGet;
        const QVariantList args = m.params.empty() ? QVariantList{} : QVariantList{QString("C:\\")};
        EXPECT_EQ(axDispatch(tvw_.get(), m.dispid, invoke, args).hr, kAxOk) << m.name;
    }
    EXPECT_EQ(put(7, "x"), kAxSetNotSupported);
    EXPECT_EQ(put(8, 1), kAxSetNotSupported);
}

// A new control holds one server root named by Path, with its placeholder;
// Path rebuilds it and the root's selection fires Click.
TEST_F(AxTvwTest, OneRootTree) {
    ASSERT_EQ(tvw_->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(top(0)->text(0), "");
    EXPECT_EQ(CAxTvw::NodeImage(top(0)), CAxTvw::kServer);
    EXPECT_EQ(childTexts(top(0)), QStringList{"<placeholder>"});
    Events events(tvw_.get());
    EXPECT_EQ(put(1, "kra"), kAxOk);
    EXPECT_EQ(events.take(), QStringList{"Click"});
    ASSERT_EQ(tvw_->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(top(0)->text(0), "kra");
    EXPECT_EQ(tvw_->tree()->currentItem(), top(0));
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);
    EXPECT_EQ(get(7).toString(), "");
    EXPECT_EQ(get(8).toInt(), 0);
    EXPECT_EQ(get(1).toString(), "kra");
    // A server object known only by name names the root; a null object
    // leaves Path; neither gives a server back.
    CAxServer named(nullptr, "krb");
    EXPECT_EQ(put(5, QVariant::fromValue<QObject*>(&named)), kAxOk);
    EXPECT_EQ(top(0)->text(0), "krb");
    EXPECT_EQ(put(5, QVariant::fromValue<QObject*>(nullptr)), kAxOk);
    EXPECT_EQ(get(1).toString(), "krb");
    EXPECT_EQ(get(5).value<QObject*>(), nullptr);
    EXPECT_EQ(get(6).value<QObject*>(), nullptr);
    EXPECT_EQ(get(9).value<QObject*>(), nullptr);
    // Without a server, a user-mode expansion fills nothing.
    top(0)->setExpanded(true);
    EXPECT_EQ(top(0)->childCount(), 0);
    EXPECT_TRUE(seam_.boxes.isEmpty());
}

// While a form is designed the one-root tree shows the local file system:
// the root's child C:, then its folders in the tree's sort; a folder gets
// an expand button only when it holds a folder; collapsing removes the
// children and makes the collapsed node current when the current node
// went with them.
TEST_F(AxTvwTest, LocalTreeInDesignMode) {
    tvw_->SetUserMode(false);
    put(1, "design");
    Events events(tvw_.get());
    top(0)->setExpanded(true);
    EXPECT_EQ(events.take(), (QStringList{"Expanding true", "Expanded true", "Click"}));
    EXPECT_EQ(childTexts(top(0)), QStringList{"C:"});
    QTreeWidgetItem* c = top(0)->child(0);
    EXPECT_EQ(CAxTvw::NodeImage(c), CAxTvw::kVolume);
    c->setExpanded(true);
    EXPECT_EQ(childTexts(c), (QStringList{"A", "b", "empty", "link"}));
    QTreeWidgetItem* a = childNamed(c, "A");
    EXPECT_EQ(childTexts(a), QStringList{"<placeholder>"});
    EXPECT_EQ(childTexts(childNamed(c, "empty")), QStringList{});
    EXPECT_EQ(childTexts(childNamed(c, "link")), QStringList{"<placeholder>"});
    EXPECT_EQ(CAxTvw::NodeImage(a), CAxTvw::kDirectory);
    a->setExpanded(true);
    EXPECT_EQ(childTexts(a), (QStringList{"B", "c"}));
    QTreeWidgetItem* inner = childNamed(a, "c");
    EXPECT_EQ(childTexts(inner), QStringList{"<placeholder>"});
    EXPECT_EQ(childTexts(childNamed(a, "B")), QStringList{});
    EXPECT_EQ(CAxTvw::NodePathOf(inner), "C:\\A\\c\\");
    EXPECT_EQ(CAxTvw::NodePathOf(c), "C:\\");
    EXPECT_EQ(CAxTvw::NodePathOf(top(0)), "");

    tvw_->tree()->setCurrentItem(inner);
    EXPECT_EQ(get(7).toString(), "C:\\A\\c\\");
    EXPECT_EQ(get(8).toInt(), 0);
    events.take();
    a->setExpanded(false);
    EXPECT_EQ(events.take(), (QStringList{"Expanding false", "Expanded false", "Click"}));
    EXPECT_EQ(childTexts(a), QStringList{"<placeholder>"});
    EXPECT_EQ(tvw_->CurrentNode(), a);
    EXPECT_EQ(get(7).toString(), "C:\\A\\");
    // A folder made meanwhile shows at the next expansion.
    std::filesystem::create_directory(dir_ + "/A/New");
    a->setExpanded(true);
    EXPECT_EQ(childTexts(a), (QStringList{"B", "c", "New"}));
    // Expand and Collapse change nothing.
    EXPECT_EQ(call(10), kAxOk);
    EXPECT_EQ(call(11), kAxOk);
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(childTexts(a), (QStringList{"B", "c", "New"}));
}

// The container may rebuild the tree from an event of the expansion or
// the collapse: the control then leaves the node it worked on alone.
TEST_F(AxTvwTest, TreeRebuiltInsideTheEvents) {
    tvw_->SetUserMode(false);
    for (const char* event : {"Expanding", "Expanded"})
        for (bool expand : {true, false}) {
            put(1, "before");
            top(0)->setExpanded(true);
            QTreeWidgetItem* c = top(0)->child(0);
            if (!expand)
                c->setExpanded(true);
            const int sink = axAddEventSink([&](QObject*, const AxMember& e, const QVariantList& args) {
                if (e.name == QString(event) && args.value(0).toBool() == expand)
                    put(1, "after");
            });
            c->setExpanded(expand);
            axRemoveEventSink(sink);
            ASSERT_EQ(tvw_->tree()->topLevelItemCount(), 1) << event << expand;
            EXPECT_EQ(top(0)->text(0), "after");
            EXPECT_EQ(childTexts(top(0)), QStringList{"<placeholder>"}) << event << expand;
        }
}

// "-demo": the server forest is the local tree from its root; a folder
// that cannot be read shows no children and no message.
TEST_F(AxTvwTest, DemoForestAndSelect) {
    axSetCommandLine("qbadmin -demo");
    call(-550);
    ASSERT_EQ(tvw_->tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* c = top(0);
    EXPECT_EQ(c->text(0), "C:");
    EXPECT_EQ(childTexts(c), QStringList{"<placeholder>"});
    c->setExpanded(true);
    EXPECT_EQ(childTexts(c), (QStringList{"A", "b", "empty", "link"}));

    // Select looks among the children of the current node, or the roots.
    Events events(tvw_.get());
    tvw_->tree()->clearSelection();
    call(12, {"C:\\x\\"});
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);
    call(12, {"C:\\"});
    EXPECT_EQ(tvw_->CurrentNode(), c);
    EXPECT_EQ(events.take(), QStringList{"Click"});
    call(12, {"C:\\b\\"});
    EXPECT_EQ(tvw_->CurrentNode(), childNamed(c, "b"));
    EXPECT_EQ(tvw_->tree()->currentItem(), childNamed(c, "b"));
    call(12, {"C:\\b\\x\\"}); // not expanded yet: only its placeholder
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);
    EXPECT_EQ(get(7).toString(), "");
    call(12, {"c:\\"}); // case counts
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);

    if (geteuid() != 0) {
        std::filesystem::permissions(dir_ + "/b", std::filesystem::perms::none);
        QTreeWidgetItem* b = childNamed(c, "b");
        b->setExpanded(true);
        EXPECT_EQ(b->childCount(), 0);
        std::filesystem::permissions(dir_ + "/b", std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(seam_.boxes.isEmpty());
}

// While a remote call is in progress an expansion beeps and is refused;
// Click still fires.
TEST_F(AxTvwTest, ExpansionRefusedDuringARemoteCall) {
    axSetCommandLine("qbadmin -demo");
    call(-550);
    Events events(tvw_.get());
    ASSERT_TRUE(axCallBegin());
    EXPECT_FALSE(axCallBegin());
    top(0)->setExpanded(true);
    axCallEnd();
    EXPECT_EQ(seam_.beeps, 1);
    EXPECT_FALSE(top(0)->isExpanded());
    EXPECT_EQ(childTexts(top(0)), QStringList{"<placeholder>"});
    EXPECT_EQ(events.take(), QStringList{"Click"});
    top(0)->setExpanded(true);
    EXPECT_EQ(seam_.beeps, 1);
    EXPECT_EQ(top(0)->childCount(), 4);
}

// Clicks on a node, on the empty area and on an expand button; a double
// click.
TEST_F(AxTvwTest, ClicksHitTestTheNodes) {
    axSetCommandLine("qbadmin -demo");
    call(-550);
    tvw_->resize(240, 200);
    tvw_->show();
    top(0)->setExpanded(true);
    QCoreApplication::processEvents();
    Events events(tvw_.get());
    QTreeWidget* tree = tvw_->tree();
    QTreeWidgetItem* a = childNamed(top(0), "A");
    const QRect r = tree->visualItemRect(a);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 20, r.center().y()));
    EXPECT_EQ(tvw_->CurrentNode(), a);
    EXPECT_EQ(events.take(), (QStringList{"Click", "Click"})); // the selection change, then the click
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 20, 190));
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);
    EXPECT_TRUE(tree->selectedItems().isEmpty());
    EXPECT_TRUE(events.take().contains("Click"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() - tree->indentation() / 2, r.center().y()));
    EXPECT_TRUE(a->isExpanded());
    EXPECT_EQ(events.take(), (QStringList{"Expanding true", "Expanded true", "Click"}));
    EXPECT_EQ(tvw_->CurrentNode(), nullptr);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 20, r.center().y()));
    EXPECT_TRUE(events.take().contains("DblClick"));
}

// AsOfTime: -1.0 is -1; a local date is its seconds; what seconds since
// 1970 cannot hold is -1. ShowDeleted and ServerName mark the control
// modified; Path survives a save and a load, and a foreign state is
// refused.
TEST_F(AxTvwTest, AsOfTimeAndPersistence) {
    const int64_t now = 1700000000;
    const struct {
        double date;
        int64_t seconds;
    } cases[] = {
        {-1.0, -1}, {axDateFromTime(now), now}, {0.0, -1}, {1.0e9, -1}, {std::nan(""), -1}, {25569.0 - 1.0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(put(2, c.date), kAxOk);
        EXPECT_EQ(tvw_->AsOfSeconds(), c.seconds) << c.date;
    }
    EXPECT_EQ(get(2).toDouble(), 25568.0);

    std::unique_ptr<CAxTvw> fresh(static_cast<CAxTvw*>(createControl("KR.AxTvwCtrl.1")));
    EXPECT_FALSE(fresh->IsModified());
    fresh->setServerName("krs");
    EXPECT_TRUE(fresh->IsModified());
    EXPECT_EQ(fresh->tree()->topLevelItemCount(), 1);

    put(1, "kra\\saved");
    std::unique_ptr<CAxTvw> loaded(static_cast<CAxTvw*>(createControl("KR.AxTvwCtrl.1")));
    ASSERT_TRUE(loaded->LoadProperties(tvw_->SaveProperties()));
    EXPECT_EQ(loaded->Path(), "kra\\saved");
    EXPECT_EQ(loaded->tree()->topLevelItem(0)->text(0), "kra\\saved");
    QByteArray bad = tvw_->SaveProperties();
    bad[0] = 'x';
    EXPECT_FALSE(loaded->LoadProperties(bad));
    EXPECT_FALSE(loaded->LoadProperties(tvw_->SaveProperties() + "x"));
    EXPECT_FALSE(loaded->LoadProperties(QByteArray()));
    EXPECT_EQ(loaded->Path(), "kra\\saved");
}

} // namespace
