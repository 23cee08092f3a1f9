// The restore windows in the test's own process, over made-up servers:
// the wizard's paths from the original system to the started job, the
// option pages, the search for older versions and its scan dialog, the
// restore parameter dialogs' checks, and the texts of the restore windows
// and directory trees. The clock's zone is pinned. With KR_REVIEW_DIR
// set, the windows' pictures are written there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <set>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/observer.h"
#include "tests/support/qtapp.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbtest.h"
#include "workbench/wbrestore.h"
#include "workbench/wbrestoreopts.h"
#include "workbench/wbrestoreparams.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbtrees.h"
#include "workbench/wbversionscan.h"

namespace {

QApplication& qtApp() { return krtest::qtApp("wbrestore_test"); }

using wbtest::keepPicture;

// Made-up servers: which are Holdfast servers, the systems each holds,
// what each holds of them, and the jobs and scans asked of them.
class FakeRemote : public CRestoreRemote {
public:
    // The heap objects stay put when owned grows, so the raw pointers returned here and stored in
    // known and the maps stay valid as long as the fake lives. The order of calls matters: tests
    // name a server by its index in known, so the first one added is known[0].
    CObServer* Add(const std::u16string& name, bool holdfast, std::vector<std::u16string> systems = {}) {
        owned.push_back(std::make_unique<CObServer>(nullptr, name, u""));
        CObServer* s = owned.back().get();
        known.push_back(s);
        isHoldfast[s] = holdfast;
        catalogs[s] = std::move(systems);
        return s;
    }
    std::vector<CObServer*> KnownServers() override { return known; }
    // An unreachable server is played by throwing instead of answering false. The wizard must
    // catch this, warn and carry on with the other servers; a false would look like an ordinary
    // system and raise no warning.
    bool IsHoldfastServer(CObServer* server) override {
        if (unreachable.count(server)) throw CObLibException(40026);
        return isHoldfast[server];
    }
    // Names are appended to out without clearing it first, so a caller may gather several servers'
    // systems in one vector. A server with no entry in catalogs adds nothing.
    void CatalogServers(CObServer* server, std::vector<CObNormalizedString>& out) override {
        for (const auto& name : catalogs[server]) out.emplace_back(name);
    }
    bool RegistryAvailable(CObServer*, const std::u16string&) override { return registry; }
    std::vector<std::u16string> Volumes(CObServer*, const std::u16string&) override { return volumes; }
    // Records the call instead of starting anything. The rule set belongs to the caller, so each
    // rule's path and flags are copied out, and a test can still compare them whatever happens to
    // the sheet. Null rules give a job with an empty list.
    void JobRun(CObServer* server, const std::u16string& name, const KRpsJobParamsStruct& params, CObServer* destination,
                const CObRuleset* rules) override {
        Job job{server, name, params, destination, {}};
        if (rules)
            for (const auto& r : rules->m_Rules) job.rules.emplace_back(r->GetPath(), r->GetFlags());
        jobs.push_back(job);
    }
    // The name must match m_FullName exactly. A known server is handed back as the same object,
    // which lets tests compare destinations by pointer; an unknown name becomes a new server that
    // is not a Holdfast one.
    CObServer* NewCServer(const std::u16string& name) override {
        for (CObServer* s : known)
            if (s->m_FullName == name) return s;
        return Add(name, false);
    }
    // The caller's versions are replaced by found even when the scan counts as cancelled, so a
    // test can script both halves of the outcome separately. lastScan is a copy of the arguments,
    // but its pointers still refer to the caller's objects; the tests read just its plain values
    // and its path.
    bool RunVersionScan(const CVersionScanParams& params, QWidget*) override {
        ++scans;
        lastScan = params;
        *params.versions = found;
        return !cancelScan;
    }

    struct Job {
        CObServer* server;
        std::u16string name;
        KRpsJobParamsStruct params;
        CObServer* destination;
        std::vector<std::pair<std::u16string, uint32_t>> rules;
    };
    std::vector<std::unique_ptr<CObServer>> owned;
    std::vector<CObServer*> known;
    std::map<CObServer*, bool> isHoldfast;
    std::map<CObServer*, std::vector<std::u16string>> catalogs;
    // IsHoldfastServer throws for the servers in this set. They stay in known, so the wizard still
    // comes across them.
    std::set<CObServer*> unreachable;
    // With these defaults a system has two volumes and no registry. Tests that need other content
    // change these before the first page is left.
    bool registry = false;
    std::vector<std::u16string> volumes{u"C:", u"D:"};
    std::vector<Job> jobs;
    // What the next scan delivers. It is kept between scans, so a test that wants a different
    // second result must set it again.
    std::vector<uint32_t> found;
    bool cancelScan = false;
    int scans = 0;
    CVersionScanParams lastScan;
};

// The controls carry their numeric ids as object names, so the id is turned into text for the
// lookup. The same id can occur on several pages (1000 is a list on both 188 and 189), which is
// why the search starts at one page. A wrong id or type gives null.
template <class T>
T* on(CPropsheetRestore& sheet, int page, int id) {
    return sheet.page(page)->findChild<T*>(QString::number(id));
}

// The seam and the fake are members, so they outlive the sheets and dialogs that a test body
// creates as locals and that hold pointers to them. Each test gets a fresh pair, with no jobs,
// scans or messages left from another.
class RestoreWindows : public ::testing::Test {
protected:
    // tzset makes the C library take up the new TZ. The expected texts and times, such as 86400
    // reading as midnight on 01/02/1970, hold only in UTC. The application object must exist
    // before the first widget is made.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        qtApp();
        SetUiSeam(&seam_);
    }
    // The seam is a member of the fixture and dies with it, so the global pointer is reset before
    // it can dangle.
    void TearDown() override { SetUiSeam(nullptr); }

    // A wizard shown on its first page.
    std::unique_ptr<CPropsheetRestore> Start() {
        // The server iterator is null because the wizard's questions about servers go to remote_
        // instead. Servers must therefore be added before Start, as the first page is already
        // filled when it returns.
        auto sheet = std::make_unique<CPropsheetRestore>(nullptr, &remote_, nullptr);
        sheet->show();
        QApplication::processEvents();
        return sheet;
    }
    // Chooses the entry of list `id` on `page` holding `text`.
    static void Pick(CPropsheetRestore& sheet, int page, int id, const QString& text) {
        // MatchContains ignores case and the first hit is taken, so the text must be distinctive
        // within the list. A failed ASSERT here leaves just this helper: the calling test records
        // the failure but runs on with nothing picked.
        auto* list = on<QListWidget>(sheet, page, id);
        ASSERT_TRUE(list);
        auto found = list->findItems(text, Qt::MatchContains);
        ASSERT_FALSE(found.isEmpty()) << text.toStdString();
        list->setCurrentItem(found.front());
    }
    static void Back(CPropsheetRestore& sheet) { sheet.button(QWizard::BackButton)->click(); }
    // From the first page to the name page restoring files of SRC, the
    // most current copy.
    void ToNamePage(CPropsheetRestore& sheet) {
        Pick(sheet, 188, 1000, QStringLiteral("SRC"));
        sheet.next();
        // No radio button is touched on 190 or 191, so this path depends on the sheet's starting
        // choices: kind 2 and the latest view time.
        sheet.next();  // 190: one or more files
        sheet.next();  // 191: the most current copy
        // The rule is put straight into the sheet's set, with no dialog opened. It is added while
        // page 192 is current, because that page offers no Next while there are no rules.
        sheet.rules.m_Rules.push_back(std::make_unique<CObRule>(u"C:\\prot\\*", 1));
        sheet.next();  // 192
        // Pages 193 and 194 are passed over, since the most current copy needs no search for
        // versions.
        ASSERT_EQ(sheet.currentId(), 195);
    }

    krtest::ScriptedSeam seam_;
    FakeRemote remote_;
};

// ---- the wizard's paths ----

TEST_F(RestoreWindows, OneHolderSkipsTheHoldfastPageAndBackReturnsToTheFirst) {
    remote_.Add(u"HF1", true, {u"SRC", u"OTHER"});
    remote_.Add(u"PLAIN", false, {u"NOTSHOWN"});
    auto sheet = Start();
    EXPECT_EQ(sheet->currentId(), 188);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Restore Wizard - Choose Original System"));
    auto* list = on<QListWidget>(*sheet, 188, 1000);
    // The two entries are SRC and OTHER. NOTSHOWN sits in the catalog of a server that is not a
    // Holdfast server, so it must not be offered.
    ASSERT_EQ(list->count(), 2);
    // wizardButtons is a sum: 1 for Back, 2 for Next and 4 for Finish. So 0 means a first page
    // with nothing chosen, 3 a middle page that can be left both ways, and 5 the last page.
    EXPECT_EQ(sheet->wizardButtons(), 0);
    keepPicture(*sheet, "restore-188");
    Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
    EXPECT_EQ(sheet->wizardButtons(), 2);
    sheet->next();
    EXPECT_EQ(sheet->currentId(), 190);
    EXPECT_EQ(sheet->originalSystem, u"SRC");
    EXPECT_EQ(sheet->holdfastServer, remote_.known[0]);
    keepPicture(*sheet, "restore-190");
    // Page 189 was never shown because a single server holds SRC, so Back must return to 188 and
    // not to a page the user has not seen.
    Back(*sheet);
    EXPECT_EQ(sheet->currentId(), 188);
}

TEST_F(RestoreWindows, TwoHoldersListTheSystemOnceAndBothOnTheHoldfastPage) {
    remote_.Add(u"HF1", true, {u"SRC"});
    // The lower case spelling is deliberate: system names are compared without regard to case, so
    // this and SRC of HF1 must merge into one entry on the first page while both servers remain
    // holders.
    remote_.Add(u"HF2", true, {u"src"});
    CObServer* lost = remote_.Add(u"HF3", true, {u"SRC"});
    remote_.unreachable.insert(lost);
    auto sheet = Start();
    EXPECT_EQ(on<QListWidget>(*sheet, 188, 1000)->count(), 1);
    EXPECT_TRUE(seam_.said(QStringLiteral("Warning: Unable to communicate with HF3; proceeding...")));
    Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 189);
    EXPECT_EQ(sheet->wizardButtons(), 1);
    auto* holders = on<QListWidget>(*sheet, 189, 1000);
    // HF3 also has SRC in its catalog but throws when asked, so it is left out and two holders
    // remain of the three servers.
    ASSERT_EQ(holders->count(), 2);
    keepPicture(*sheet, "restore-189");
    Pick(*sheet, 189, 1000, QStringLiteral("HF2"));
    sheet->next();
    EXPECT_EQ(sheet->currentId(), 190);
    // known[1] is HF2, the second server added. This shows that the choice on 189 decides, not the
    // first holder found.
    EXPECT_EQ(sheet->holdfastServer, remote_.known[1]);
    Back(*sheet);
    EXPECT_EQ(sheet->currentId(), 189);
}

TEST_F(RestoreWindows, WhatIsAvailableDecidesTheContentChoices) {
    remote_.Add(u"HF1", true, {u"SRC"});
    {
        // Neither volumes nor a registry: the first page stays.
        remote_.volumes.clear();
        auto sheet = Start();
        Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
        sheet->next();
        // Availability is checked as the first page is left, so next() is refused and the user can
        // still choose another system.
        EXPECT_EQ(sheet->currentId(), 188);
        EXPECT_TRUE(seam_.said(QStringLiteral("Nothing available to restore -- No volumes and no registry available!")));
    }
    {
        // Only the registry: nothing chosen, only the registry enabled.
        remote_.registry = true;
        // The volumes cleared in the block above stay cleared, because both blocks use the same
        // remote_. The registry is the sole difference between the two.
        auto sheet = Start();
        Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
        sheet->next();
        ASSERT_EQ(sheet->currentId(), 190);
        for (int id : {1292, 1293, 1294}) {
            EXPECT_FALSE(on<QRadioButton>(*sheet, 190, id)->isEnabled()) << id;
            EXPECT_FALSE(on<QRadioButton>(*sheet, 190, id)->isChecked()) << id;
        }
        auto* registry = on<QRadioButton>(*sheet, 190, 1295);
        EXPECT_TRUE(registry->isEnabled());
        EXPECT_FALSE(registry->isChecked());
        // With no radio button checked there is no kind to go on with, so next() must leave the
        // wizard on 190. The registry is not chosen for the user even though it is the one thing
        // available.
        sheet->next();
        EXPECT_EQ(sheet->currentId(), 190);
        registry->setChecked(true);
        sheet->next();
        EXPECT_EQ(sheet->currentId(), 191);
        EXPECT_EQ(sheet->kind, wb::kRestoreRegistry);
        // A registry restore is described by its kind alone, so leaving 190 adds no rules, unlike
        // the choice of all files.
        EXPECT_TRUE(sheet->rules.m_Rules.empty());
    }
}

TEST_F(RestoreWindows, AllFilesGiveOneRulePerVolume) {
    remote_.Add(u"HF1", true, {u"SRC"});
    auto sheet = Start();
    Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
    sheet->next();
    on<QRadioButton>(*sheet, 190, 1292)->setChecked(true);
    sheet->next();
    // The two volumes of the fake, C: and D:, each give one rule made of the volume and \\*.
    // Leaving page 190 builds them, so they are already there on page 191.
    ASSERT_EQ(sheet->rules.m_Rules.size(), 2u);
    EXPECT_EQ(sheet->rules.m_Rules[0]->GetPath(), u"C:\\*");
    EXPECT_EQ(sheet->rules.m_Rules[1]->GetPath(), u"D:\\*");
    for (const auto& rule : sheet->rules.m_Rules) EXPECT_EQ(rule->GetFlags() & 1u, 1u);
    // The most current copy of everything goes straight to the name.
    sheet->next();
    // Page 192 is for choosing rules and is passed over too, as the rules were made on leaving
    // 190.
    EXPECT_EQ(sheet->currentId(), 195);
    EXPECT_EQ(on<QLineEdit>(*sheet, 195, 1034)->text(), QStringLiteral("Restore all files and directories for SRC"));
}

TEST_F(RestoreWindows, TheNamePagePreparesTheJobAndFinishStartsIt) {
    CObServer* hf = remote_.Add(u"HF1", true, {u"SRC"});
    CObServer* src = remote_.Add(u"SRC", false);
    auto sheet = Start();
    ToNamePage(*sheet);
    keepPicture(*sheet, "restore-195");
    // This is a reference into the sheet, not a copy. The values are checked before 195 is left,
    // so the job's parameters must be filled in on entering the page.
    const KRpsRestoreParamsStruct& r = sheet->jobParams.U.restore;
    EXPECT_EQ(sheet->jobParams.jobtype, 7u);
    // 20 is 16 + 4. The option pages refuse 16 alone for want of an overwrite choice, so the 4 is
    // what makes these defaults acceptable as they stand.
    EXPECT_EQ(r.Flags, 20u);
    EXPECT_EQ(r.netCapacity, 10000u);
    EXPECT_EQ(r.netPercent, 100u);
    EXPECT_EQ(r.ViewTime, wb::kLatestTime);
    EXPECT_EQ(std::u16string(r.OriginalServer), u"SRC");
    EXPECT_EQ(on<QLineEdit>(*sheet, 195, 1034)->text(), QStringLiteral("Restore files for SRC"));
    // An empty name keeps Next off.
    on<QLineEdit>(*sheet, 195, 1034)->clear();
    // Qt emits textEdited for typing but not for clear() or setText(), so the signal is raised by
    // hand to make the page look at its text again.
    emit on<QLineEdit>(*sheet, 195, 1034)->textEdited(QString());
    EXPECT_EQ(sheet->wizardButtons(), 1);
    // This raises no textEdited either, so the buttons are not refreshed. It does not matter here
    // because next() is called directly instead of through the button.
    on<QLineEdit>(*sheet, 195, 1034)->setText(QStringLiteral("Restore files for SRC"));
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 196);
    EXPECT_EQ(sheet->wizardButtons(), 5);
    EXPECT_EQ(on<QLabel>(*sheet, 196, 1354)->text(),
              QStringLiteral("The job 'Restore files for SRC' will restore the latest version of selected files"));
    EXPECT_EQ(on<QLabel>(*sheet, 196, 1319)->text(),
              QStringLiteral("Options include:\r\n * Overwrite existing files\r\n * Preserve restore directories\r\n"
                             " * Restore files to their original location\r\n * Log only errors\r\n"));
    // The restart notice stays empty because the option to overwrite open files at restart was not
    // set; the next test sets it and gets the text.
    EXPECT_TRUE(on<QLabel>(*sheet, 196, 1320)->text().isEmpty());
    keepPicture(*sheet, "restore-196");
    sheet->button(QWizard::FinishButton)->click();
    ASSERT_EQ(remote_.jobs.size(), 1u);
    EXPECT_EQ(remote_.jobs[0].server, hf);
    // Without redirection the files go back to the system they came from, so the destination is
    // the known server called SRC and not the Holdfast server that runs the job.
    EXPECT_EQ(remote_.jobs[0].destination, src);
    EXPECT_EQ(remote_.jobs[0].name, u"Restore files for SRC");
    ASSERT_EQ(remote_.jobs[0].rules.size(), 1u);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
}

TEST_F(RestoreWindows, LongNamesAreCutAndOptionsDecideTheDestination) {
    const std::u16string longName(300, u'S');
    remote_.Add(u"HF1", true, {longName});
    CObServer* other = remote_.Add(u"OTHER", false);
    auto sheet = Start();
    Pick(*sheet, 188, 1000, QString(300, u'S'));
    sheet->next();
    sheet->next();
    sheet->next();
    sheet->rules.m_Rules.push_back(std::make_unique<CObRule>(u"C:\\*", 1));
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 195);
    // \"Restore files for \" has 18 characters, so the full name would have 318. It is cut to 259
    // here, and the edit field then cuts it again to its own limit of 255.
    EXPECT_EQ(wb::RestoreJobName(2, QString(300, u'S')).size(), 259);
    EXPECT_EQ(on<QLineEdit>(*sheet, 195, 1034)->text().size(), 255);  // the edit holds at most 255

    // Redirection off in the options: no destination at all.
    seam_.answers[0] = [](QDialog& d) {
        // The seam passes a plain QDialog, and the cast is right because button 1318 opens the
        // options sheet. Start() comes first, and the redirection controls are looked up once page
        // 1 is active.
        auto& options = static_cast<CPropsheetRestoreOptions&>(d);
        options.Start();
        options.SetActivePage(1);
        options.findChild<QCheckBox*>(QStringLiteral("1201"))->setChecked(false);
        return options.PressOk() ? QDialog::Accepted : QDialog::Rejected;
    };
    sheet->page(195)->findChild<QAbstractButton*>(QStringLiteral("1318"))->click();
    sheet->next();
    // Closing the options is not enough: without a destination the wizard must hold at 195, or a
    // job could be started with nowhere to restore to.
    EXPECT_EQ(sheet->currentId(), 195);
    EXPECT_TRUE(seam_.said(QStringLiteral("You must redirect to a valid destination server")));

    // Redirected to another server, open files overwritten at restart.
    seam_.answers[0] = [other](QDialog& d) {
        auto& options = static_cast<CPropsheetRestoreOptions&>(d);
        options.Start();
        options.findChild<QCheckBox*>(QStringLiteral("1265"))->setChecked(true);
        options.SetActivePage(1);
        options.findChild<QCheckBox*>(QStringLiteral("1201"))->setChecked(true);
        auto* list = options.findChild<QListWidget*>(QStringLiteral("1212"));
        // findItems must find OTHER, because front() on an empty result is undefined. That relies
        // on the list having been filled by the time page 1 is active.
        list->setCurrentItem(list->findItems(QStringLiteral("OTHER"), Qt::MatchExactly).front());
        options.findChild<QLineEdit*>(QStringLiteral("1051"))->setText(QStringLiteral("C:\\restored"));
        keepPicture(options, "restore-options-redirect");
        // The remaining pictures switch tabs directly and are taken before PressOk, which may
        // close the sheet.
        options.tabs()->setCurrentIndex(0);
        keepPicture(options, "restore-options-overwrite");
        options.tabs()->setCurrentIndex(2);
        keepPicture(options, "restore-options-job");
        return options.PressOk() ? QDialog::Accepted : QDialog::Rejected;
    };
    // The answer for the dialog was replaced above, so clicking the same button again now plays
    // the second script.
    sheet->page(195)->findChild<QAbstractButton*>(QStringLiteral("1318"))->click();
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 196);
    EXPECT_EQ(sheet->destination, other);
    // The notice names the destination and not the original system, since the open files that need
    // a restart are on the server being written to.
    EXPECT_EQ(on<QLabel>(*sheet, 196, 1320)->text(),
              QStringLiteral("Important! 'OTHER' must be restarted when job completes for the restore to complete."));
    EXPECT_TRUE(on<QLabel>(*sheet, 196, 1319)->text().contains(QStringLiteral("Restore files to 'C:\\restored'")));
}

TEST_F(RestoreWindows, TimeSliceSearchesAndASearchAfterBackRunsAgain) {
    remote_.Add(u"HF1", true, {u"SRC"});
    // The times are out of order on purpose; the page is given them as a scan might find them.
    remote_.found = {1000, 5000, 3000};
    auto sheet = Start();
    Pick(*sheet, 188, 1000, QStringLiteral("SRC"));
    sheet->next();
    sheet->next();
    on<QRadioButton>(*sheet, 191, 1298)->setChecked(true);
    keepPicture(*sheet, "restore-191");
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 192);
    EXPECT_EQ(sheet->wizardButtons(), 1);  // no rules yet
    sheet->rules.m_Rules.push_back(std::make_unique<CObRule>(u"C:\\prot\\versioned", 0));
    on<QCheckBox>(*sheet, 192, 1355)->setChecked(true);
    keepPicture(*sheet, "restore-192");
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 193);
    keepPicture(*sheet, "restore-193");
    // click() is used instead of setChecked() because it also emits clicked, as a user's choice
    // would. This choice means every backup copy, which is why the scan below runs from 0 to
    // kLatestTime.
    on<QRadioButton>(*sheet, 193, 1304)->click();
    on<QCheckBox>(*sheet, 193, 1305)->setChecked(false);
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 194);
    EXPECT_EQ(remote_.scans, 1);
    EXPECT_EQ(remote_.lastScan.from, 0u);
    EXPECT_EQ(remote_.lastScan.to, wb::kLatestTime);
    EXPECT_EQ(remote_.lastScan.deleted, 1);
    // The scan starts at the root of the system's data, not at the path of the chosen rule; the
    // rules are passed along separately.
    EXPECT_EQ(remote_.lastScan.path, u"\\\\SRC\\");
    EXPECT_EQ(on<QLabel>(*sheet, 194, 1323)->text(),
              QStringLiteral("The Holdfast has found 3 backups that contain different versions of the files that you "
                             "have selected from every available backup copy. Please choose which backed up copy to use "
                             "for the restore."));
    // Versions were found but none is selected, so Next stays off until one is picked.
    EXPECT_EQ(sheet->wizardButtons(), 1);
    keepPicture(*sheet, "restore-194");
    // The entry is found by its text. In UTC 3000 seconds is 00:50, while 1000 and 5000 read 00:16
    // and 01:23, so the text fits a single entry.
    Pick(*sheet, 194, 1317, wb::VersionTimeText(3000));
    EXPECT_EQ(sheet->wizardButtons(), 3);
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 195);
    EXPECT_EQ(sheet->jobParams.U.restore.ViewTime, 3000u);
    EXPECT_EQ(sheet->jobParams.U.restore.Flags, 20u | 512u);
    // The first Back goes from 195 to 194 and the second to 193, so the following next() enters
    // 194 anew. The old result must not be reused there: the scan count rises to 2.
    Back(*sheet);
    Back(*sheet);
    ASSERT_EQ(sheet->currentId(), 193);
    remote_.found = {};
    sheet->next();
    EXPECT_EQ(remote_.scans, 2);
    EXPECT_TRUE(seam_.said(QStringLiteral("No versions found!")));
    EXPECT_EQ(sheet->wizardButtons(), 1);
    // A cancelled search still restores as of the time chosen.
    Back(*sheet);
    remote_.cancelScan = true;
    sheet->next();
    // found is still empty, so the single entry comes from the wizard itself and not from the
    // scan. It is also already selected, as Next is on without a pick.
    EXPECT_EQ(on<QListWidget>(*sheet, 194, 1317)->count(), 1);
    EXPECT_EQ(sheet->wizardButtons(), 3);
}

// ---- the search's texts and window ----

TEST_F(RestoreWindows, SearchWindowsAndTimeTexts) {
    const uint32_t centre = 1700000000;
    // The span is 2 units of 1440 minutes, so 2880 minutes or 172800 seconds on either side of the
    // centre. The 2 and 60 describe a spacing between versions, but the flag before them is false,
    // so minutes comes out as 0.
    const wb::HistorySearch window = wb::ComputeHistorySearch(1, centre, 2, 1440, false, 2, 60, QStringLiteral("hours"));
    EXPECT_EQ(window.from, centre - 2880u * 60);
    EXPECT_EQ(window.to, centre + 2880u * 60);
    EXPECT_EQ(window.minutes, 0u);
    EXPECT_TRUE(window.description.startsWith(QStringLiteral("between ")));
    // Searching everything ignores the centre and the span. The spacing is now switched on, and 3
    // units of 60 minutes give 180.
    const wb::HistorySearch all = wb::ComputeHistorySearch(2, centre, 2, 1440, true, 3, 60, QStringLiteral("hours"));
    EXPECT_EQ(all.from, 0u);
    EXPECT_EQ(all.to, wb::kLatestTime);
    EXPECT_EQ(all.minutes, 180u);
    EXPECT_EQ(all.description, QStringLiteral("from every available backup copy, limited to one version every 3 hours"));
    // Spacing is asked for but the unit is 0 minutes, so the product is 0. That must count as no
    // limit, and the description must then leave out its second half.
    const wb::HistorySearch noUnit = wb::ComputeHistorySearch(2, centre, 2, 1440, true, 3, 0, QString());
    EXPECT_EQ(noUnit.minutes, 0u);
    EXPECT_EQ(noUnit.description, QStringLiteral("from every available backup copy"));

    // 86400 * 3 is three full days after 01/01/1970, hence 01/04. Exactly midnight is written as a
    // word, and other times show hours and minutes.
    const std::pair<uint32_t, const char*> times[] = {{wb::kLatestTime, "Latest backup copy"},
                                                      {86400 * 3, "01/04/1970  at midnight"},
                                                      {86400 * 3 + 3600 + 120, "01/04/1970  at 01:02"}};
    for (auto [t, text] : times) EXPECT_EQ(wb::VersionTimeText(t), QString::fromLatin1(text)) << t;
    EXPECT_EQ(wb::TreeAsOfText(86400), QStringLiteral("01/02/1970  at midnight"));
    // The tree's text keeps the seconds, unlike the version text above.
    EXPECT_EQ(wb::TreeAsOfText(86400 + 5), QStringLiteral("01/02/1970  at 00:00:05"));
    EXPECT_EQ(wb::TreeAsOfText(wb::kLatestTime), QStringLiteral("Latest"));

    // kLatestTime must come out ahead of the ordinary times, so that the latest copy heads the
    // list.
    std::vector<uint32_t> versions{5, wb::kLatestTime, 900, 7};
    wb::SortVersionsDescending(versions);
    EXPECT_EQ(versions, (std::vector<uint32_t>{wb::kLatestTime, 900, 7, 5}));
}

TEST_F(RestoreWindows, TreeEntryTexts) {
    // The start of 1970 counted in units of 100 nanoseconds since 1601, as in a Windows file time.
    // One second is therefore 10000000 units.
    const uint64_t epoch = 116444736000000000ull;
    // Sizes are rounded up to whole K, so 1 gives 1K, 1025 gives 2K and 2048 stays 2K; folders
    // show none. A deleted entry gets a leading #. Time 0 shows nothing, and 1 lies before 1970
    // and is bogus. The time of highzero also lies just before 1970, but its low 32 bits are zero,
    // and that counts as having no time.
    struct Case {
        const char* name;
        bool deleted, file;
        uint64_t size, time;
        const char* text;
    } cases[] = {
        {"one", false, true, 1, 0, "one 1K"},
        {"empty", false, true, 0, 0, "empty 0K"},
        {"dir", false, false, 0, 0, "dir"},
        {"gone", true, true, 2048, 0, "#gone 2K"},
        {"old", false, true, 1025, 1, "old 2K<bogus time>"},
        {"highzero", false, true, 1, epoch & ~0xFFFFFFFFull, "highzero 1K"},
        {"new", false, false, 0, epoch + 10000000ull * 86400, "new Fri Jan  2 00:00:00 1970"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wb::TreeEntryText(QString::fromLatin1(c.name), c.deleted, c.file, c.size, c.time),
                  QString::fromLatin1(c.text))
            << c.name;
}

// A tree over a made-up store: the root holds one folder and one file,
// the folder nothing; each pass counted.
class FakeTree : public CDlgDirTree {
public:
    FakeTree() : CDlgDirTree(nullptr, nullptr, 137, QStringLiteral("Directory Tree"), nullptr) {
        // The root's text is given here directly, so it does not pass through EntryText as the
        // entries below it do.
        InsertRoot(std::make_unique<CObStorePath>(u"C:\\"), QStringLiteral("[Volumes]"));
    }
    int passes = 0;

protected:
    // A level is read in two passes, one for directories and one for files, and each call counts,
    // also for the folder that turns out empty. The parent is recognised by its address, so the
    // tree must pass the root's own path object. Each new path is handed to take and is not
    // deleted here.
    void Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) override {
        ++passes;
        if (parent != root_->path.get()) return;
        const uint64_t size = 1;
        if (directories) take(new CObStorePath(parent, folder_.GetStorePath(1), CObStorePath::KIND_CONTAINER, nullptr, nullptr));
        else take(new CObStorePath(parent, file_.GetStorePath(1), 0, nullptr, &size));
    }
    // The time passed is 0, so no date is shown: the folder reads just dir and the one byte file
    // reads file 1K.
    QString EntryText(CObStorePath* path) override {
        return wb::TreeEntryText(QString::fromStdU16String(path->GetFileName()), false,
                                 !(path->GetKind() & CObStorePath::KIND_CONTAINER), path->GetFileSize(), 0);
    }

private:
    CObStorePath folder_{u"C:\\dir\\"};
    CObStorePath file_{u"C:\\file"};
};

TEST_F(RestoreWindows, TreesReadALevelAtATimeAndForgetItOnCollapse) {
    FakeTree tree;
    QTreeWidgetItem* root = tree.tree()->topLevelItem(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->text(0), QStringLiteral("[Volumes]"));
    root->setExpanded(true);
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->text(0), QStringLiteral("dir"));
    EXPECT_EQ(root->child(1)->text(0), QStringLiteral("file 1K"));
    // The folder has not been read yet, so it must show an expander without anyone knowing whether
    // it holds something.
    EXPECT_EQ(root->child(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    // Expanding the root took two passes. Opening the empty folder adds two for a total of 4, and
    // reading the root again after the collapse makes 6.
    EXPECT_EQ(tree.passes, 2);
    // An empty folder loses its expander.
    root->child(0)->setExpanded(true);
    EXPECT_EQ(root->child(0)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_EQ(tree.passes, 4);
    // Collapsed, the children go; expanded again, they are read again.
    root->setExpanded(false);
    EXPECT_EQ(root->childCount(), 0);
    root->setExpanded(true);
    EXPECT_EQ(root->childCount(), 2);
    EXPECT_EQ(tree.passes, 6);
}

// ---- the option pages ----

TEST_F(RestoreWindows, OptionPagesKeepTheirRules) {
    CObServer original(nullptr, u"ORIG", u"");
    CObServer other(nullptr, u"OTHER", u"");
    // The job's parameters, both servers and the list function are set before Start(), since the
    // pages take their starting state from them. The servers are locals of the test and outlive
    // the sheets that point at them.
    auto open = [&](uint32_t type, uint32_t flags, CObServer* to) {
        auto sheet = std::make_unique<CPropsheetRestoreOptions>(nullptr);
        sheet->jobParams.jobtype = type;
        sheet->jobParams.U.restore.Flags = flags;
        sheet->jobParams.U.restore.netPercent = 100;
        sheet->jobParams.U.restore.netCapacity = 10000;
        sheet->restoreTo = to;
        sheet->original = &original;
        sheet->listServers = [&] { return std::vector<CObServer*>{&original, &other}; };
        sheet->Start();
        return sheet;
    };
    {
        // 4 and 1 together open as always and leave as 4 alone.
        auto sheet = open(7, 5 | 256, &original);
        EXPECT_TRUE(sheet->findChild<QRadioButton*>(QStringLiteral("1277"))->isChecked());
        // The 256 opens as this checked box, and while always overwriting is chosen the box 1266
        // is disabled.
        EXPECT_TRUE(sheet->findChild<QCheckBox*>(QStringLiteral("1265"))->isChecked());
        EXPECT_FALSE(sheet->findChild<QCheckBox*>(QStringLiteral("1266"))->isEnabled());
        EXPECT_TRUE(sheet->PressOk());
        // 261 went in and 260 comes out: only the 1 is dropped, and the 256 survives the trip
        // through the pages.
        EXPECT_EQ(sheet->jobParams.U.restore.Flags, 4u | 256u);
    }
    {
        // No overwrite choice: the page stays.
        auto sheet = open(7, 16, &original);
        // 16 carries neither the 4 nor the 1, so no overwrite choice is set when the page opens,
        // and PressOk must refuse instead of picking one.
        EXPECT_FALSE(sheet->PressOk());
        EXPECT_TRUE(seam_.said(QStringLiteral("Ovewrite option must be specified")));
    }
    for (uint32_t type : {7u, 11u}) {
        // Another server with an empty path: a file restore only.
        auto sheet = open(type, 4 | 16, &other);
        ASSERT_TRUE(sheet->SetActivePage(1));
        // The box is not ticked by the test. It is on because restoreTo differs from original,
        // which the pages read as a redirection.
        EXPECT_TRUE(sheet->findChild<QCheckBox*>(QStringLiteral("1201"))->isChecked());
        // Type 7 may go to another server under the original paths. Type 11 is a registry restore,
        // which needs a path to write to, so the same input is refused.
        EXPECT_EQ(sheet->PressOk(), type == 7) << type;
        if (type == 7) {
            EXPECT_EQ(sheet->restoreTo, &other);
            EXPECT_EQ(sheet->jobParams.U.restore.RedirectionPath[0], 0);
            EXPECT_EQ(sheet->jobParams.U.restore.Flags & 16u, 16u);
            EXPECT_EQ(sheet->jobParams.U.restore.netPercent, 100u);
        }
    }
    {
        // No path and directories not preserved.
        auto sheet = open(7, 4, &other);
        ASSERT_TRUE(sheet->SetActivePage(1));
        // This is the case of type 7 accepted above but without preserved directories. With
        // neither a path nor the directories, nothing would say where a file belongs.
        sheet->findChild<QRadioButton*>(QStringLiteral("1203"))->setChecked(true);
        EXPECT_FALSE(sheet->PressOk());
        EXPECT_TRUE(seam_.said(QStringLiteral("Directories must be preserved if no redirected path is specified")));
    }
}

// ---- the restore parameter dialogs ----

TEST_F(RestoreWindows, RestoreParameterChecks) {
    CObServer server(nullptr, u"HF", u"");
    CObServer target(nullptr, u"TARGET", u"");
    // The first function lists the servers that can be a target and the second appends the names
    // of the original systems. Both being empty makes the very first check fail.
    CDlgRestoreParamsBase::Sources none{[] { return std::vector<CObServer*>{}; },
                                        [](std::vector<CObNormalizedString>&) {}};
    {
        CDlgRestoreParams dialog(&server, nullptr, nullptr, none);
        keepPicture(dialog, "restore-params");
        // OnOk stops at the first check that fails, in the order original system, rules, target.
        // Looking at the last message therefore shows how far it got, and a failed check leaves
        // the dialog usable for another try.
        dialog.OnOk();
        EXPECT_EQ(seam_.messages.back(), QStringLiteral("Please specify original server name"));
    }
    CDlgRestoreParamsBase::Sources some{[&] { return std::vector<CObServer*>{}; },
                                        [](std::vector<CObNormalizedString>& out) { out.emplace_back(u"SRC"); }};
    {
        // The rules are asked for before the target.
        CDlgRestoreParams dialog(&server, nullptr, nullptr, some);
        // The single name SRC is taken as the original system without being picked, so the first
        // check passes and the rules are next.
        dialog.OnOk();
        EXPECT_EQ(seam_.messages.back(), QStringLiteral("Please specify what to restore (rules)"));
        dialog.rules().m_Rules.push_back(std::make_unique<CObRule>(u"C:\\*", 1));
        dialog.OnOk();
        EXPECT_EQ(seam_.messages.back(), QStringLiteral("Server not selected"));
    }
    some.servers = [&] { return std::vector<CObServer*>{&target}; };
    {
        CDlgRegistryRestoreParams dialog(&server, nullptr, some);
        keepPicture(dialog, "registry-restore-params");
        // This choice brings the date field into play; the two attempts below then type a time
        // into it.
        dialog.findChild<QRadioButton*>(QStringLiteral("1195"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("1204"))->setText(QStringLiteral("12/31/99"));
        // The two digit year 99 is read as 2099, so it lies in the future and not in the last
        // century.
        dialog.OnOk();
        EXPECT_EQ(seam_.messages.back(), QStringLiteral("Cannot specify a time in the future"));
        dialog.findChild<QLineEdit*>(QStringLiteral("1204"))->setText(QStringLiteral("01/02/2001 10:11:12"));
        // Redirection is switched on while its path is still empty. The time is valid now, so the
        // path becomes the check that fails.
        dialog.findChild<QCheckBox*>(QStringLiteral("1201"))->setChecked(true);
        dialog.findChild<QCheckBox*>(QStringLiteral("1252"))->setChecked(true);
        dialog.OnOk();
        EXPECT_EQ(seam_.messages.back(), QStringLiteral("Please specify the redirect path, e.g. C:\\DIR"));
        dialog.findChild<QLineEdit*>(QStringLiteral("1051"))->setText(QStringLiteral("C:\\reg"));
        dialog.OnOk();
        ASSERT_EQ(dialog.result(), QDialog::Accepted);
        // The structure is not initialised, so FillJobParams has to set each field that is
        // compared below.
        KRpsJobParamsStruct params;
        dialog.FillJobParams(params);
        EXPECT_EQ(params.jobtype, 11u);
        EXPECT_EQ(params.U.regRestore.Flags, 8u | 16u);
        EXPECT_EQ(params.U.regRestore.RegFlags, 1u);
        // 01/02/2001 is 978393600 at midnight UTC, and 10:11:12 adds 36672 seconds.
        EXPECT_EQ(params.U.regRestore.ViewTime, 978430272u);
        EXPECT_EQ(std::u16string(params.U.regRestore.OriginalServer), u"SRC");
        // The target was never picked: with a single server listed, that one is used.
        EXPECT_EQ(dialog.target, &target);
    }
}

TEST_F(RestoreWindows, RestoreTimeParser) {
    // The current time is an argument, so the cases that borrow today's date or lie in the future
    // do not depend on the day the test runs.
    const std::time_t now = 1700000000;  // 11/14/2023 22:13:20
    // Missing parts come from the current time. 10:30 alone is today, 1699920000 + 37800 =
    // 1699957800, and 11/01 takes the year 2023. Two digit years belong to this century, so 03 is
    // 2003. An hour of 24 or a second of 61 is refused, not carried over.
    struct Case {
        const char* text;
        const char* error;
        uint32_t time;
    } cases[] = {
        {"", "Please enter a Date/time, or select 'The latest data protected'", 0},
        {"12/31/99", "Cannot specify a time in the future", 0},
        {"01/02/03 04:05", nullptr, 1041480300},
        {"01/02/03 04", "Cannot parse time: Extra junk in string after time", 0},
        {"10:30", nullptr, 1699957800},
        {"11/01 10:30", nullptr, 1698834600},
        {"13/01/20", "month must be 1 to 12", 0},
        {"01/32/20", "day must be 1 to 31", 0},
        {"01-02/20", "mm/dd/yy not parsed.", 0},
        {"01/02/2040", "year value too large", 0},
        {"01/02/20x", "mm/dd/yy not parsed", 0},
        {"01/02/20 24:00", "hh:mm:ss not parsed", 0},
        {"01/02/20 10:00:61", "hh:mm:ss not parsed", 0},
    };
    for (const Case& c : cases) {
        uint32_t out = 0;
        const QString error = wb::ParseRestoreTime(QString::fromLatin1(c.text), now, out);
        // An empty string means success. The messages are compared in full, including the full
        // stop that tells a wrong separator from junk after the year.
        EXPECT_EQ(error, c.error ? QString::fromLatin1(c.error) : QString()) << c.text;
        // The time is compared just on success; after an error its value is not part of what is
        // tested.
        if (!c.error) {
            EXPECT_EQ(out, c.time) << c.text;
        }
    }
}

// ---- the version scan ----

// A scan whose server reports are scripted: `during` arrive while the
// request runs, `after` once it returned.
class ScriptedScan : public CDlgVersionScan {
public:
    ScriptedScan(const CVersionScanParams& params, std::vector<std::vector<uint32_t>> during)
        : CDlgVersionScan(params, nullptr), during_(std::move(during)) {}
    bool returned = false;
    bool endedInside = false;

protected:
    // The reports are posted to the dialog's window and then delivered by processEvents while the
    // request is still running. If the end marker closed the dialog at that point, endedInside
    // would be true, and the request would return into a dialog that had already ended.
    void RunRequest() override {
        FilesCallbackFor(handle(), 2);
        for (const auto& batch : during_) VersionsCallbackFor(handle(), batch);
        QApplication::processEvents();
        endedInside = result() == QDialog::Accepted || !isVisible();
        returned = true;
    }
    // The scripted request always returns by itself, so there is nothing to stop.
    void CancelRequest() override {}

private:
    static void FilesCallbackFor(wb::WindowHandle h, uint32_t n) {
        wb::PostTo<CDlgVersionScan>(h, [n](CDlgVersionScan* d) { d->OnFilesLocated(n); });
    }
    // The batch is copied into the posted function, because it runs later, when the event loop
    // gets to it.
    static void VersionsCallbackFor(wb::WindowHandle h, const std::vector<uint32_t>& values) {
        wb::PostTo<CDlgVersionScan>(h, [values](CDlgVersionScan* d) { d->OnVersionsFound(values); });
    }
    std::vector<std::vector<uint32_t>> during_;
};

TEST_F(RestoreWindows, VersionScanEndsAtTheMarker) {
    // The marker ends the list and is not a version itself: {30, marker} adds 30 and nothing else.
    // A marker on its own is a finished scan with no versions.
    struct Case {
        std::vector<std::vector<uint32_t>> batches;
        std::vector<uint32_t> kept;
    } cases[] = {
        {{{10, 20}, {30, CDlgVersionScan::kEndMarker}}, {10, 20, 30}},
        {{{CDlgVersionScan::kEndMarker}}, {}},
    };
    {
        // The picture of a scan that found nothing yet (and never ends).
        std::vector<uint32_t> none;
        CVersionScanParams params;
        params.versions = &none;
        // The dialog is pictured without exec() and with no batches, so no marker can end it. Its
        // server is null, which the scripted request never uses.
        ScriptedScan shown(params, {});
        keepPicture(shown, "version-scan");
    }
    for (const Case& c : cases) {
        std::vector<uint32_t> versions;
        CVersionScanParams params;
        params.versions = &versions;
        ScriptedScan scan(params, c.batches);
        EXPECT_EQ(scan.statusText(), QStringLiteral("Starting scan..."));
        // exec() must come back accepted, but not before RunRequest has returned; the two flags
        // checked below prove that order.
        const int result = scan.exec();
        EXPECT_EQ(result, QDialog::Accepted);
        EXPECT_TRUE(scan.returned);
        EXPECT_FALSE(scan.endedInside);
        EXPECT_EQ(versions, c.kept);
        // The 2 is the number of files reported by the script. The copies are counted without the
        // marker, so the cases read 3 and 0.
        EXPECT_EQ(scan.statusText(),
                  QStringLiteral("2 files located, total of %1 backup copies found").arg(c.kept.size()));
    }
}

}  // namespace
