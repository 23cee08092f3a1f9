// The tree against the service in a test host: the program runs itself
// inside host kra (its "child" test), expands the server's volumes, browses
// its volume D: (a folder of the test's own) down to its folders, and draws
// the expanded tree as a PNG.
// The remote-call layer first: its slot has a member that Qt's keyword
// macros would rename.
#include "ob/obrpc.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <QApplication>
#include <QImage>
#include <QTreeWidget>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "axdispatch.h"
#include "axserver.h"
#include "axstate.h"
#include "axtvw.h"
#include "base/pi/pie.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "terminal/uiseam.h"
#include "tests/support/axhost.h"
#include "tests/support/axinhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Boxes : CUiSeam {
    QString* out;
    explicit Boxes(QString* o) : out(o) {}
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
        *out += "box " + text + "\n";
        return QMessageBox::Ok;
    }
    void Beep(int, int) override { *out += "beep\n"; }
};

// The next directory browse fails with this code, as a server's answer.
std::atomic<uint32_t> browseFails{0};
bool failingBrowse(__obRpcSlotStruct* slot) {
    if (slot->pOperation && std::u16string_view(slot->pOperation->Name) == u"KRtiStoreEnum")
        if (const uint32_t code = browseFails.exchange(0))
            THROW(code);
    return false;
}

QString children(const QTreeWidgetItem* node) {
    QStringList texts;
    for (int i = 0; i < node->childCount(); ++i)
        texts << (CAxTvw::IsPlaceholder(node->child(i)) ? QString("-") : node->child(i)->text(0));
    return QString("%1 [%2]\n").arg(node->text(0), texts.join(','));
}

QTreeWidgetItem* childStarting(QTreeWidgetItem* node, const QString& text) {
    for (int i = 0; node && i < node->childCount(); ++i)
        if (node->child(i)->text(0).startsWith(text))
            return node->child(i);
    return nullptr;
}

// Inside host kra: AXTVW_CHILD names the directory for the PNG,
// AXTVW_VOLUME the folder that is the server's D:.
TEST(AxTvwHostChild, BrowsesTheServersFolders) {
    const char* dir = std::getenv("AXTVW_CHILD");
    const char* volume = std::getenv("AXTVW_VOLUME");
    if (!dir || !volume)
        GTEST_SKIP() << "run by AxTvwHost inside a test host";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    axtest::InHostApp app("axtvw_host_test");
    app.setFont(QFont("DejaVu Sans", 9));
    QString out;
    Boxes boxes(&out);
    SetUiSeam(&boxes);
    {
        CObServerIterator it;
        CObServer* kra = axtest::listServer(it, u"kra");
        ASSERT_TRUE(kra);
        kra->Connect();
        out += QString("connected %1\n").arg(kra->IsConnected());
        {
            std::unique_ptr<CAxTvw> tvw(static_cast<CAxTvw*>(ax::createControl("KR.AxTvwCtrl.1")));
            QTreeWidget* tree = tvw->tree();
            CAxServer server(kra, "kra");
            out += QString("set %1\n").arg(ax::axDispatch(tvw.get(), 5, ax::AxPut, {QVariant::fromValue<QObject*>(&server)}).hr);
            QTreeWidgetItem* root = tree->topLevelItem(0);
            out += QString("root image %1 ").arg(CAxTvw::NodeImage(root)) + children(root);
            root->setExpanded(true);
            out += children(root);
            for (const char* volume : {"C:\\", "E:\\", "D:\\"}) {
                // The root is selected since the rebuild, yet not current.
                tree->clearSelection();
                tree->setCurrentItem(root);
                ax::axDispatch(tvw.get(), 12, ax::AxMethod, {QString(volume)});
                ASSERT_TRUE(tvw->CurrentNode()) << out.toStdString();
                out += QString("volume %1 info %2 path %3\n")
                           .arg(tvw->CurrentNode()->text(0))
                           .arg(ax::axDispatch(tvw.get(), 8, ax::AxGet).value.toInt())
                           .arg(ax::axDispatch(tvw.get(), 7, ax::AxGet).value.toString());
            }
            QTreeWidgetItem* c = tvw->CurrentNode();
            // A directory of a FAT volume has no mark.
            QTreeWidgetItem* e = childStarting(root, "E:");
            e->setExpanded(true);
            tree->setCurrentItem(childStarting(e, "fat"));
            out += QString("fat %1\n").arg(ax::axDispatch(tvw.get(), 8, ax::AxGet).value.toInt());
            c->setExpanded(true);
            out += children(c);
            QTreeWidgetItem* docs = childStarting(c, "Docs");
            QTreeWidgetItem* empty = childStarting(c, "empty");
            ASSERT_TRUE(docs && empty) << out.toStdString();
            docs->setExpanded(true);
            out += children(docs);
            empty->setExpanded(true);
            out += children(empty);
            tree->setCurrentItem(childStarting(docs, "Reports"));
            out += QString("node %1 info %2\n")
                       .arg(ax::axDispatch(tvw.get(), 7, ax::AxGet).value.toString())
                       .arg(ax::axDispatch(tvw.get(), 8, ax::AxGet).value.toInt());
            // A folder that went away since: the server's error is told
            // (only a failed partner call is quiet) and the node stays empty.
            std::filesystem::remove_all(std::string(volume) + "/Docs/Reports");
            childStarting(docs, "Reports")->setExpanded(true);
            out += children(childStarting(docs, "Reports"));
            tvw->resize(280, 230);
            tvw->show();
            QCoreApplication::processEvents();
            out += QString("png %1\n").arg(tvw->grab().save(QString("%1/tree.png").arg(dir)));

            // A failed partner call while filling is quiet; another
            // failure is told. Both leave the node without children.
            obRpcTransportSeamSet(failingBrowse);
            QTreeWidgetItem* plans = childStarting(docs, "plans");
            for (uint32_t code : {0x90200E0Cu, 0x90200E29u, 0u}) {
                plans->setExpanded(false);
                browseFails = code;
                plans->setExpanded(true);
                out += QString("failing %1 ").arg(code, 0, 16) + children(plans);
            }
            obRpcTransportSeamSet(nullptr);

            // The Holdfast store of kra, which holds nothing yet, until
            // the Holdfast server is taken away again.
            ax::axDispatch(tvw.get(), 4, ax::AxPut, {QString("kra")});
            ax::axDispatch(tvw.get(), 9, ax::AxPut, {QVariant::fromValue<QObject*>(&server)});
            tree->topLevelItem(0)->setExpanded(true);
            out += "holdfast " + children(tree->topLevelItem(0));
            ax::axDispatch(tvw.get(), 9, ax::AxPut, {QVariant::fromValue<QObject*>(nullptr)});
            tree->topLevelItem(0)->setExpanded(true);
            out += "files " + children(tree->topLevelItem(0));

            // With a pair the root is the pair's (its source server's
            // volumes, untyped) and no node carries the NTFS mark.
            CObPlatformPair pair(kra, kra);
            tvw->SetPairObject(&pair);
            root = tree->topLevelItem(0);
            out += QString("pair image %1 ").arg(CAxTvw::NodeImage(root)) + children(root);
            root->setExpanded(true);
            out += children(root);
            childStarting(root, "D:")->setExpanded(true);
            tree->setCurrentItem(childStarting(childStarting(root, "D:"), "Docs"));
            out += QString("pair docs %1 %2\n")
                       .arg(ax::axDispatch(tvw.get(), 8, ax::AxGet).value.toInt())
                       .arg(ax::axDispatch(tvw.get(), 7, ax::AxGet).value.toString());
            tvw->SetPairObject(nullptr);

            // The server forest of the iterator.
            ax::axSetServerIterator(&it);
            ax::axDispatch(tvw.get(), -550, ax::AxMethod);
            out += QString("forest %1 ").arg(tree->topLevelItemCount()) + children(tree->topLevelItem(0));
            tree->topLevelItem(0)->setExpanded(true);
            out += children(tree->topLevelItem(0));
            ax::axSetServerIterator(nullptr);
        }
    }
    SetUiSeam(nullptr);
    std::cout << out.toStdString() << "end\n";
}

class AxTvwHost : public axtest::AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AXTVW_CHILD"))
            GTEST_SKIP() << "the child runs only its own test";
        // A storage server, for its Holdfast store.
        startService({"kra"}, "axtvw", KR_JNL_FAKE, {.autoloaders = true});
    }
    void prepareRoot() override {
        // The server's D: holds Docs with two folders (each holding one)
        // and a file, and a folder without folders.
        volume_ = svc_.root_ + "/vold";
        for (const char* d : {"Docs/Reports/2024", "Docs/plans/2025", "empty"})
            std::filesystem::create_directories(volume_ + "/" + d);
        std::ofstream(volume_ + "/Docs/readme.txt") << "r";
        // E: lies on the memory file system, which keeps no owners: FAT.
        std::string shm = "/dev/shm/axtvw-XXXXXX";
        ASSERT_TRUE(mkdtemp(shm.data()));
        shm_ = shm;
        std::filesystem::create_directories(shm_ + "/fat/deeper");
        struct statfs fsInfo {};
        fatE_ = statfs(shm_.c_str(), &fsInfo) == 0 && fsInfo.f_type == TMPFS_MAGIC;
        kr::reg::Hive hive(svc_.root_ + "/registry");
        ASSERT_EQ(hive.setValue(std::u16string(axtest::kRootKey) + u"\\Volumes", u"E",
                                kr::reg::Value::sz(kr::u16(shm_)), true),
                  kr::reg::Status::Ok);
    }
    void TearDown() override {
        std::error_code ec;
        if (!shm_.empty())
            std::filesystem::remove_all(shm_, ec);
        AxServiceHost::TearDown();
    }

    std::string volume_, shm_;
    bool fatE_ = false;
};

TEST_F(AxTvwHost, ExpandsVolumesAndFolders) {
    const std::string png = dir_ + "/tree.png";
    const auto r = runSelfInHost("AxTvwHostChild.*", {"AXTVW_CHILD=" + dir_, "AXTVW_VOLUME=" + volume_}, 90);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "connected 1\nset 0\nroot image 10 kra [-]\n")) << r.out;
    // The root's children are the volumes, with their type from the
    // server's volume table: " (NTFS)" and bit 0 of the data word for a
    // file system that keeps owners and modes, " (FAT)" for another.
    const std::string type = "C: \\((FAT|NTFS)\\)";
    const std::string dType = "D: \\((FAT|NTFS)\\)";
    const std::string eType = fatE_ ? "E: \\((FAT)\\)" : "E: \\((FAT|NTFS)\\)";
    const std::string volumes = "kra \\[" + type + "," + dType + "," + eType + "\\]\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(volumes))) << r.out;
    if (fatE_) {
        EXPECT_TRUE(has(r.out, "volume E: (FAT) info 6 path E:\\\n")) << r.out;
    }
    EXPECT_TRUE(std::regex_search(r.out, std::regex("volume " + type + " info (6|7) path C:\\\\\n"))) << r.out;
    std::smatch d;
    ASSERT_TRUE(std::regex_search(r.out, d, std::regex("volume " + dType + " info (6|7) path D:\\\\\n"))) << r.out;
    EXPECT_EQ(d[1] == "NTFS", d[2] == "7");
    const std::string info = d[2];
    if (fatE_) {
        EXPECT_TRUE(has(r.out, "\nfat 6\n")) << r.out;
    }
    // Folders only, sorted; "empty" has an expand button until it is
    // expanded and found to hold no folder.
    EXPECT_TRUE(has(r.out, "D: (" + d[1].str() + ") [Docs,empty]\nDocs [plans,Reports]\nempty []\n")) << r.out;
    // Directories inherit the volume's mark.
    EXPECT_TRUE(has(r.out, "node D:\\Docs\\Reports\\ info " + info +
                               "\nbox The folder to scan does not exist\nReports []\n"))
        << r.out;
    // The quiet code shows nothing; another code its message.
    EXPECT_TRUE(has(r.out, "png 1\nfailing 90200e0c plans []\nbox The remote procedure call failed after every "
                           "retry; the partner does not answer\nfailing 90200e29 plans []\n"
                           "failing 0 plans [2025]\n"))
        << r.out;
    // HXServer switches the expansions to the Holdfast store (where the
    // server keeps nothing of kra yet, and says so) and back.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("plans \\[2025\\]\nbox The folder to scan does not exist\nholdfast kra \\[\\]\nfiles " +
                          volumes)))
        << r.out;
    EXPECT_TRUE(has(r.out, "pair image 9 kra [-]\nkra [C:,D:,E:]\npair docs 6 D:\\Docs\\\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("forest 1 kra \\[-\\]\n" + volumes + "end\n"))) << r.out;
    const QImage shot(QString::fromStdString(png));
    EXPECT_EQ(shot.size(), QSize(280, 230));
    if (const char* keep = std::getenv("AXTVW_PNG"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

} // namespace
