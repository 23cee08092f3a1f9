// Registry protection: the row's folders, the protection thread against a
// store table that records what it is asked to send, the save and load of
// keys, and the replacements put in force at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pit.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/ps/ps.h"
#include "service/rg/rg_internal.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm.h"
#include "service/tm/tm_test_env.h"
#include "service/tm/tmpm.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;
namespace fs = std::filesystem;
using kr::reg::Hive;
using kr::reg::Root;
using kr::reg::Value;

namespace {

// What the recording store was asked to send: the file's name, its mode
// and content at the time of the send.
struct Sent {
    // The last part of the path. For a saved copy this is the key's name plus six characters the
    // save adds, as in "SOFTWAREab12cd".
    std::string Name;
    uint32_t Type;
    // Permission bits only; the file type is masked off, so a private file reads as 0600.
    mode_t Mode;
    // Read during the send, because a saved copy is deleted once it has been sent and can't be
    // opened by the checks afterwards.
    std::string Content;
    std::string Path;
};
// Guards `sent`, which the sending thread fills. The tests read the list without the lock only
// after protect() has returned.
std::mutex sentMutex;
std::vector<Sent> sent;
// Raised by the protection's completion report and polled by protect() from the test's thread,
// hence atomic.
std::atomic<int> syncCompletes{0};
// Runs on the sending thread after each recorded send. Tests use it to look at the newest record
// or to change the task's status between two sends.
std::function<void()> onSend;

// A file that can't be opened gives an empty text, so a check that searches for something in it
// fails instead of throwing.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void recordTransfer(sfPolicySpec, KRsfStorePath object, uint32_t type, uint32_t) {
    std::string path = kr::fs::toOs(object->Name);
    struct stat st {};
    ::stat(path.c_str(), &st);
    {
        // The lock ends with this block, before onSend runs: a callback may take sentMutex itself,
        // and locking a std::mutex twice on one thread would hang or worse.
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({fs::path(path).filename().string(), type, st.st_mode & 07777, fileText(path), path});
    }
    imSeamCall("TransferObject");
    if (onSend) onSend();
}

// The neighbours as the service program would set them, recorded.
const rgHooksStruct kRecordingHooks{
    [](__tmpmPolicySpecStruct*) { imSeamCall("ntssSyncJournalGet"); },
    [](__tmpmPolicySpecStruct*) { imSeamCall("ntssSyncJournalRelease"); },
    [](__tmpmPolicySpecStruct*) { imSeamCall("ntssSynchronizationCompleteNotify"); },
    [](__tmpmPolicySpecStruct*) { imSeamCall("smRegProtectSyncDone"); },
};

void syncComplete(KRtmTaskID) {
    ++syncCompletes;
    imSeamCall("TaskSyncCompleteFunc");
}

// The fixture gives a specification of a source task whose store and neighbours only record. SetUp
// leaves rgInitialize to the tests, because several of them must first lay out folders, settings
// or registry keys that the start will meet.
class Registry : public KrBaseTest {
protected:
    std::string settings() override { return ini; }
    void SetUp() override {
        KrBaseTest::SetUp();
        // Moves the service user's hive below the test's own folder, so that nothing here reads or
        // replaces the hive of the account running the tests.
        kr::reg::rootDirSet(Root::CurrentUser, root() + "/user");
        imSeamReset();
        rgHooks = kRecordingHooks;
        sent.clear();
        syncCompletes = 0;
        onSend = nullptr;
        table = {};
        // The only table entry filled in. Protection code that starts to use another store
        // function needs a recorder for it here.
        table.TransferObject = recordTransfer;
        spec = {};
        spec.StoreTable = &table;
        spec.TaskSyncCompleteFunc = syncComplete;
        spec.TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        // The same number that jobStart gives its job. Traces print it in hexadecimal, so the
        // policy memory test looks for " id 42".
        spec.TaskParams.TaskID.U.Replication.JobID = 0x42;
        spec.TaskParams.U.Replication.JobDescriptor = {1, 2, 0x42, 0};
        spec.ComponentMemory.Replication.SourceMachine = TRUE;
    }
    void TearDown() override {
        // The callback may hold references to the fixture or to locals of the test, so it is
        // dropped before anything else is taken down.
        onSend = nullptr;
        rgDeinitialize();
        job_.reset();
        jobControl_.reset();
        rgHooks = {};
        kr::reg::rootDirSet(Root::CurrentUser, "");
        imSeamReset();
        KrBaseTest::TearDown();
    }
    // What the registry screen prints while `f` runs.
    std::string screen(const std::function<void()>& f) {
        // Needs the screen that rgInitialize makes, so call it only after the start. `f` must also
        // catch what it expects to be thrown, as the load test does with thrownBy, or the log
        // would not be stopped.
        piciLogStart(rgi::g.Screen, u"rg.log", FALSE);
        f();
        piciLogStop(rgi::g.Screen);
        return fileText(root() + "/log/rg.log");
    }
    // Reading also clears the record, so a second call returns only what happened since the first.
    static std::vector<std::string> calls() {
        std::vector<std::string> c = imSeamCallsGet();
        imSeamCallsClear();
        return c;
    }
    // Starts the protection of the task, waits for its completion report
    // and cancels it; returns what the screen showed.
    std::string protect() {
        return screen([&] {
            rgProtectStart(&spec);
            // Two ways out: the completion report, or the thread's end without one. The flag is a
            // plain field written by another thread, so it is read through an atomic_ref. The
            // outcome of the wait is not checked here; tests that depend on the report check
            // syncCompletes.
            krtest::within(10000, [&] {
                return syncCompletes.load() > 0 || std::atomic_ref<BOOLEAN>(spec.ComponentMemory.Replication
                                                                                 .RegistryMemory.ThreadComplete)
                                                       .load();
            });
            // Inside the captured span on purpose: the trace of the thread's exit is expected in
            // the log, and the tests go on to read `sent` without its lock.
            rgProtectCancel(&spec);
        });
    }
    void machineFill() {
        Hive machine(Root::LocalMachine);
        // HARDWARE and Clone are the keys a save must leave out, and the mixed case of Clone shows
        // that the comparison ignores case. Each value holds its key's name, so a saved file can
        // be recognised by its content.
        for (const char16_t* key : {u"SOFTWARE", u"SYSTEM", u"HARDWARE", u"Clone", u"SAM"})
            ASSERT_EQ(machine.setValue(std::u16string(key) + u"\\Sub", u"V", Value::sz(key), true), kr::reg::Status::Ok);
        ASSERT_EQ(Hive(Root::CurrentUser).setValue(u"Console", u"Colour", Value::dword(7), true), kr::reg::Status::Ok);
    }

    // The task's job made by job control, whose status log keeps what
    // the protection records.
    void jobStart() {
        // Job control has to exist before the job is made. The job's real identifier then replaces
        // the made-up one from SetUp, so that statuses recorded by the protection reach the log
        // that job() is used to read.
        jobControl_ = std::make_unique<ecjctest::JobControl>(root());
        job_ = ecjctest::activeJob(0x42);
        spec.TaskParams.U.Replication.JobDescriptor = *ecjctest::idOf(job_);
    }
    const KRecJobDescriptorStruct* job() const { return &spec.TaskParams.U.Replication.JobDescriptor; }

    std::string ini;
    sfStoreTableStruct table{};
    // Points at `table` from SetUp on, and the protection thread works on both, so they live in
    // the fixture and not in a helper's locals.
    __tmpmPolicySpecStruct spec{};

private:
    // Declared before the job so that it is destroyed after it; TearDown keeps the same order.
    std::unique_ptr<ecjctest::JobControl> jobControl_;
    ecjctest::Record job_;
};

TEST_F(Registry, StartPreparesTheBackupFolder) {
    std::string temp = root() + "/registry/$KRRegistryBackup$";
    fs::create_directories(temp + "/keep");
    std::ofstream(temp + "/old.file") << "x";
    // The link's target is written on the next line. Emptying the folder must not reach through
    // the link, so the target has to be there after the start.
    fs::create_symlink(root() + "/outside", temp + "/link");
    std::ofstream(root() + "/outside") << "y";
    rgInitialize();
    EXPECT_NE(rgi::g.Screen, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The folder existed before with the default mode. The start must tighten it as well as create
    // it, since copies of whole hives are put there.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(temp + "/old.file"));
    // Only files directly in the folder are cleared; a subfolder stays.
    EXPECT_TRUE(fs::is_directory(temp + "/keep"));
    EXPECT_TRUE(fs::exists(root() + "/outside"));
    EXPECT_EQ(rgTempDirGet(), temp);
    EXPECT_EQ(rgSaveDirGet(), root() + "/registry/$KRRegistrySaved$");
}

class RegistryTempDir : public Registry {};

TEST_F(RegistryTempDir, UnsafeFoldersFailTheStart) {
    struct Case {
        std::string Value;
        uint32_t Code;
    };
    fs::create_directories(root() + "/real");
    fs::create_symlink(root() + "/real", root() + "/linked");
    // "/../" resolves to the root just as "/" does, so comparing the text alone would let it
    // through. A link is refused even though it leads to a good folder. The last path lacks three
    // levels and is accepted, with all of them created; 0 means nothing was thrown.
    for (const Case& c : {Case{"/", 0x90352D05u}, Case{"/../", 0x90352D05u}, Case{root() + "/linked", 0x90352D05u},
                          Case{root() + "/new/a/b", 0u}}) {
        SCOPED_TRACE(c.Value);
        std::ofstream(root() + "/etc/QBSVC.INI") << "[Registry Service]\nTempDir=" << c.Value << "\n";
        EXPECT_EQ(thrownBy([] { rgInitialize(); }), c.Code);
        // Also runs after a start that threw, so rgDeinitialize has to cope with a row that was
        // only partly set up.
        rgDeinitialize();
    }
    EXPECT_TRUE(fs::is_directory(root() + "/new/a/b"));
    EXPECT_TRUE(fs::exists(root() + "/real"));
    // Another user's folder is not emptied.
    if (::geteuid() == 0) {
        // Giving a folder to another user needs root, so this part is skipped for ordinary
        // accounts. The file inside must survive, which means ownership is checked before anything
        // is deleted.
        fs::create_directories(root() + "/theirs");
        std::ofstream(root() + "/theirs/f") << "x";
        ASSERT_EQ(::chown((root() + "/theirs").c_str(), 65534, 65534), 0);
        std::ofstream(root() + "/etc/QBSVC.INI") << "[Registry Service]\nTempDir=" << root() << "/theirs\n";
        EXPECT_EQ(thrownBy([] { rgInitialize(); }), 0x90352D05u);
        EXPECT_TRUE(fs::exists(root() + "/theirs/f"));
    }
}

TEST_F(Registry, PolicyMemoryPrintsTheHalf) {
    rgInitialize();
    std::string out = screen([&] {
        rgPolicyMemInitialize(&spec, TRUE);
        rgPolicyMemInitialize(&spec, FALSE);
    });
    EXPECT_NE(out.find("rgPolicyMemInitialize: (source) task "), std::string::npos) << out;
    EXPECT_NE(out.find("rgPolicyMemInitialize: (target) task "), std::string::npos) << out;
    EXPECT_NE(out.find(" id 42"), std::string::npos) << out;
    // A task whose protection never started is cancelled without waiting.
    spec.ComponentMemory.Replication.SourceMachine = TRUE;
    rgProtectCancel(&spec);
}

TEST_F(Registry, ProtectionSendsEveryHiveThenReportsCompletion) {
    machineFill();
    jobStart();  // after the hives' keys are made: its own values go beneath them
    // One user with a hive below the home folder, one with none.
    std::string home = root() + "/home/ann";
    fs::create_directories(home + "/.config/korrind/registry");
    // Deliberately not in the hive format: a listed user's hive is sent as it lies on disk,
    // without being parsed or exported.
    std::ofstream(home + "/.config/korrind/registry/hive.krreg") << "user hive";
    Hive machine(Root::LocalMachine);
    std::u16string list = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
    ASSERT_EQ(machine.setValue(list + u"S-1-5-21-1", u"ProfileImagePath", Value::sz(kr::fs::fromOs(home)), true),
              kr::reg::Status::Ok);
    // A profile without a hive file is an ordinary case. It is traced and skipped, and the run
    // still counts as a success.
    ASSERT_EQ(machine.setValue(list + u"S-1-5-21-2", u"ProfileImagePath", Value::expandSz(u"%SystemRoot%/nobody"), true),
              kr::reg::Status::Ok);
    rgInitialize();
    rgPolicyMemInitialize(&spec, TRUE);
    onSend = [] {
        // Every saved copy is private while it exists.
        std::lock_guard<std::mutex> lock(sentMutex);
        // The user's hive is exempt because it is sent from its own place with whatever mode it
        // has there. The last element is the file being sent, as recordTransfer adds it just
        // before this callback.
        EXPECT_TRUE(sent.back().Mode == 0600 || sent.back().Name == "hive.krreg") << sent.back().Name;
    };
    std::string out = protect();
    EXPECT_NE(out.find("rgProtectStart: started for policy "), std::string::npos) << out;
    EXPECT_NE(out.find("__rgProfileSaveAndXmt: No profile found - skipping entry"), std::string::npos) << out;
    EXPECT_NE(out.find("setting thread complete & exiting"), std::string::npos) << out;

    std::vector<std::string> names;
    for (const Sent& s : sent) {
        EXPECT_EQ(s.Type, 5u);
        // Cuts the save's six characters: "SOFTWAREab12cd" has 14, which leaves the 8 of
        // "SOFTWARE". The user's hive keeps its full name.
        names.push_back(s.Name.substr(0, s.Name.size() - (s.Name == "hive.krreg" ? 0 : 6)));
        EXPECT_FALSE(s.Name != "hive.krreg" && fs::exists(s.Path)) << "not deleted: " << s.Name;
    }
    // The machine keys come in name order, not in the order machineFill made them, and without
    // HARDWARE and Clone. The service user's hive follows, then the listed users' hives. The
    // indexes used below rely on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"SAM", "SOFTWARE", "SYSTEM", "DEFAULT", "hive.krreg"}));
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4].Content, "user hive");
    EXPECT_NE(sent[1].Content.find("\"V\"=sz:\"SOFTWARE\""), std::string::npos) << sent[1].Content;
    EXPECT_NE(sent[3].Content.find("\"Colour\"=dword:"), std::string::npos) << sent[3].Content;

    std::vector<std::string> order;
    for (const std::string& c : calls())
        if (c != "TransferObject") order.push_back(c);
    // The journal is taken first and released only after the store has been told of completion.
    // The task's own report comes last, and as protect() waits for it, the other calls are already
    // recorded by then.
    EXPECT_EQ(order, (std::vector<std::string>{"ntssSyncJournalGet", "ntssSynchronizationCompleteNotify",
                                               "ntssSyncJournalRelease", "smRegProtectSyncDone",
                                               "TaskSyncCompleteFunc"}));
    EXPECT_EQ(syncCompletes.load(), 1);
    EXPECT_TRUE(ecsmtest::storedCodesOrNone(job()).empty());
}

TEST_F(Registry, FailuresOfTheProtection) {
    machineFill();
    jobStart();  // after the hives' keys are made: its own values go beneath them
    rgInitialize();
    // A cancel while saving: no job status.
    rgPolicyMemInitialize(&spec, TRUE);
    // Set from the sending thread after the first file. Just one send is expected, so the status
    // has to be looked at between keys and not only at the start.
    onSend = [&] { std::atomic_ref<uint32_t>(spec.CurrentStatus).store(tmpmPolicyStatusCanceling); };
    std::string out = protect();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(out.find("__rgProtectThread:  failed"), std::string::npos) << out;
    EXPECT_TRUE(ecsmtest::storedCodesOrNone(job()).empty());
    EXPECT_EQ(syncCompletes.load(), 1);  // still reported: the journal was held

    // A key that cannot be saved: its code is the job's status.
    sent.clear();
    // Without this reset the first run's report would end protect()'s wait at once.
    syncCompletes = 0;
    onSend = nullptr;
    // Otherwise the cancel of the first run would still be in force and the second would stop for
    // that reason, recording no status.
    spec.CurrentStatus = tmpmPolicyStatusScanning;
    // The first thread left its completion flag set, and protect() would take it for the end of
    // the new run.
    rgPolicyMemInitialize(&spec, TRUE);
    fs::remove_all(rgTempDirGet());  // the saved copy has nowhere to go
    out = protect();
    EXPECT_TRUE(sent.empty());
    // One code, not one for each key: the first failed save ends the run. The cancelled run before
    // it added nothing to the list.
    EXPECT_EQ(ecsmtest::storedCodesOrNone(job()), std::vector<uint32_t>{rgErrorKeySave});
}

TEST_F(Registry, KeySaveErrors) {
    rgInitialize();
    std::string file = root() + "/k";
    // Written out instead of using thrownBy because the attached key name and Windows error must
    // be read while the exception is being handled. Error 2 is "file not found", which stands for
    // the missing key.
    TRY {
        __rgKeySave(rgRootLocalMachine, u"NOWHERE", file);
        ADD_FAILURE();
    } CATCH {
        EXPECT_EQ(CATCH_CODE, rgErrorKeyOpen);
        EXPECT_EQ(krtest::attachedText(KRgseaRegistryKey), u"NOWHERE");
        EXPECT_EQ(krtest::attachedNumber(KRgseaNTError), 2);
    } END
    EXPECT_EQ(thrownBy([&] { __rgKeySave(rgRootUsers, u"S-1-5-21-1", file); }), rgErrorKeyOpen);
    ASSERT_EQ(Hive(Root::LocalMachine).createKey(u"SOFTWARE"), kr::reg::Status::Ok);
    // The key exists, so opening succeeds and the failure comes from writing: the folder "none"
    // does not exist. That separates this code from the open error above.
    EXPECT_EQ(thrownBy([&] { __rgKeySave(rgRootLocalMachine, u"SOFTWARE", root() + "/none/k"); }), rgErrorKeySave);
}

TEST_F(Registry, ReceivedNamesAreChecked) {
    machineFill();
    rgInitialize();
    struct Case {
        const char16_t* File;
        uint32_t Code;
        rgRootKey Root;
        const char16_t* Key;
    };
    // A full name is accepted as it is, otherwise six characters are cut: "SOFTWAREab12" leaves
    // "SOFTWA", which is no key, and "ab12cd" leaves nothing. Machine names must match an existing
    // key and come back in the registry's spelling, so "software" gives SOFTWARE. HARDWARE exists
    // here too and is still refused.
    for (const Case& c : {Case{u"SOFTWAREab12cd", 0, rgRootLocalMachine, u"SOFTWARE"},
                          Case{u"softwareAB12CD", 0, rgRootLocalMachine, u"SOFTWARE"},
                          Case{u"defaultab12cd", 0, rgRootUsers, u"default"},
                          Case{u"Evilab12cd", rgErrorKeyLoad, rgRootLocalMachine, u""},
                          Case{u"S-1-5-21-1ab12cd", rgErrorKeyLoad, rgRootLocalMachine, u""},
                          Case{u"HARDWAREab12cd", rgErrorKeyLoad, rgRootLocalMachine, u""},
                          // As the Holdfast store files it, without the save's characters.
                          Case{u"software", 0, rgRootLocalMachine, u"SOFTWARE"},
                          Case{u"DEFAULT", 0, rgRootUsers, u"DEFAULT"},
                          Case{u"HARDWARE", rgErrorKeyLoad, rgRootLocalMachine, u""},
                          Case{u"SOFTWAREab12", rgErrorKeyLoad, rgRootLocalMachine, u""},
                          Case{u"ab12cd", rgErrorKeyLoad, rgRootLocalMachine, u""}}) {
        SCOPED_TRACE(kr::toOs(c.File));
        rgRootKey root = rgRootLocalMachine;
        std::u16string key;
        EXPECT_EQ(thrownBy([&] { rgi::receivedNameCheck(c.File, root, key); }), c.Code);
        // After a refusal the two outputs mean nothing, so the root and key in those rows are only
        // fillers.
        if (c.Code) continue;
        EXPECT_EQ(root, c.Root);
        EXPECT_EQ(key, c.Key);
    }
}

TEST_F(Registry, ReplacementsGoInForceAtTheNextStart) {
    machineFill();
    rgInitialize();
    // What the partner sent back: a changed SOFTWARE and user hive.
    Hive scratch(root() + "/scratch");
    ASSERT_EQ(scratch.setValue(u"New", u"W", Value::sz(u"restored"), true), kr::reg::Status::Ok);
    // Placed after rgInitialize, since the start clears files out of this folder.
    std::string software = rgTempDirGet() + "/SOFTWAREab12cd";
    std::string user = rgTempDirGet() + "/defaultab12cd";
    ASSERT_EQ(scratch.exportKey(u"", software), kr::reg::Status::Ok);
    ASSERT_EQ(scratch.exportKey(u"", user), kr::reg::Status::Ok);
    std::string saved = root() + "/saved";
    fs::create_directories(saved);
    __rgKeyLoad(rgRootLocalMachine, u"SOFTWARE", software, saved + "/SOFTWAREold");
    // Although the machine root is passed, the checks below expect this replacement in the service
    // user's hive: the received name leads there.
    __rgKeyLoad(rgRootLocalMachine, u"defaultab12cd", user, saved + "/DEFAULTold");
    // A damaged file leaves its key as it was.
    std::string bad = rgTempDirGet() + "/SYSTEMab12cd";
    // The header is good and only the body is bad, so the failure comes while reading the content.
    // The live key must not be touched before the whole file has been accepted.
    std::ofstream(bad) << "KRREG 1\n[]\nnot a value\n";
    __rgKeyLoad(rgRootLocalMachine, u"SYSTEM", bad, saved + "/SYSTEMold");

    Value v;
    EXPECT_EQ(Hive(Root::LocalMachine).getValue(u"SOFTWARE\\Sub", u"V", v), kr::reg::Status::Ok);  // not yet
    rgPendingReplacementsApply();
    EXPECT_EQ(Hive(Root::LocalMachine).getValue(u"SOFTWARE\\New", u"W", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"restored");
    // A replacement, not a merge: what the received hive lacks is gone afterwards.
    EXPECT_EQ(Hive(Root::LocalMachine).openKey(u"SOFTWARE\\Sub"), kr::reg::Status::KeyNotFound);
    EXPECT_EQ(Hive(Root::CurrentUser).getValue(u"New", u"W", v), kr::reg::Status::Ok);
    EXPECT_EQ(Hive(Root::CurrentUser).openKey(u"Console"), kr::reg::Status::KeyNotFound);
    EXPECT_EQ(Hive(Root::LocalMachine).getValue(u"SYSTEM\\Sub", u"V", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"SYSTEM");
    // The previous subtrees are kept.
    EXPECT_NE(fileText(saved + "/SOFTWAREold").find("\"V\"=sz:\"SOFTWARE\""), std::string::npos);
    EXPECT_NE(fileText(saved + "/DEFAULTold").find("\"Colour\""), std::string::npos);
    // The damaged SYSTEM file's entry is removed too, so a replacement that failed is not tried
    // again at every later start.
    for (Root r : {Root::LocalMachine, Root::CurrentUser}) {
        std::vector<Hive::Pending> left;
        EXPECT_EQ(Hive(r).pendingList(left), kr::reg::Status::Ok);
        EXPECT_TRUE(left.empty());
    }
    EXPECT_NE(fileText(kr::evl::logFilePath()).find("\t0x90352D04\tThe registry key SYSTEM cannot be replaced"),
              std::string::npos)
        << fileText(kr::evl::logFilePath());
}

TEST_F(Registry, PendingListKeepsOneEntryPerKey) {
    Hive hive(root() + "/h");
    EXPECT_EQ(hive.pendingAdd({u"A", "/n1", "/o1"}), kr::reg::Status::Ok);
    EXPECT_EQ(hive.pendingAdd({u"B", "/n2", "/o2"}), kr::reg::Status::Ok);
    // Key names are compared without case, so this replaces the entry for "A" and goes to the end,
    // leaving B and then a.
    EXPECT_EQ(hive.pendingAdd({u"a", "/n3", "/o3"}), kr::reg::Status::Ok);
    // The list is a text file with one field to a line, so a line break inside a path would shift
    // every field after it.
    EXPECT_EQ(hive.pendingAdd({u"C", "/n\n4", "/o4"}), kr::reg::Status::InvalidArgument);
    EXPECT_EQ(hive.pendingAdd({u"C", "", "/o4"}), kr::reg::Status::InvalidArgument);
    std::vector<Hive::Pending> list;
    ASSERT_EQ(hive.pendingList(list), kr::reg::Status::Ok);
    EXPECT_EQ(list, (std::vector<Hive::Pending>{{u"B", "/n2", "/o2"}, {u"a", "/n3", "/o3"}}));
    EXPECT_EQ(hive.pendingRemove(u"B"), kr::reg::Status::Ok);
    EXPECT_EQ(hive.pendingRemove(u"A"), kr::reg::Status::Ok);
    ASSERT_EQ(hive.pendingList(list), kr::reg::Status::Ok);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(fs::exists(hive.filePath() + ".pending"));
    // The entry has its key and new file but lacks the third line for the old one. The list is
    // reported as corrupt instead of being returned in part.
    std::ofstream(hive.filePath() + ".pending") << "KRREG-PENDING 1\nA\n/n\n";
    EXPECT_EQ(hive.pendingList(list), kr::reg::Status::Corrupt);
}

// A registry restore's target half, whose transfer queue the tests fill
// by hand as the transfer would have: received hive files under the
// backup folder, mapped through the volume T:.
class RegistryRestore : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        ssscInitialize();
        tmpmInitialize();
        tmInitialize();
        errors.clear();
        // Maps T: to the test's folder, so "T:\home\ann\x" is home/ann/x below root().
        kr::fs::volumeSet(u'T', root());
        machineFill();
        rgInitialize();
        job_ = tmtest::jobMake(KRecjcRegistryRestore, FALSE, 0x51);
        id_ = tmtest::idOf(job_);
        // Static so that the table is still there when the task reports an error after SetUp has
        // returned.
        static const ecjfCallbackTable callbacks{
            nullptr, nullptr, [](KRtmTaskID, uint32_t code, __gseaInfo*) { errors.push_back(code); }};
        tmDestinationPrepare(&id_, job_.get(), &callbacks);
        target_ = tmPolicySpecGet(&id_);
    }
    void TearDown() override {
        // The task is stopped while the managers it depends on are still running; they are then
        // shut down in the reverse of their starting order.
        tmStop(&id_);
        tmDeinitialize();
        tmpmDeinitialize();
        ssscDeinitialize();
        kr::fs::volumesReset();
        Registry::TearDown();
    }
    // A completed entry whose received file holds `content` (none: no file).
    ssscftEntry entry(const std::u16string& destPath, uint32_t type, const char* content, BOOLEAN reboot = FALSE) {
        // The entry belongs to the target's queue. rgLoadKeys destroys it, so the returned pointer
        // must not be used after that call.
        ssscftEntry e = __ssscftEntryCreate(&ssscPolicyMemGet(target_)->FOT);
        e->State = __ssscftStateXfrComplete;
        e->ObjectType = type;
        e->ObjectTask = id_;
        e->DestPath = destPath;
        e->RebootRequired = reboot;
        // A file whose destination was busy lies beside it as a staged copy, for example
        // hive.krreg.000, and the destination itself is not written. Without content nothing is
        // written, so a file made earlier stays as it is.
        if (content) std::ofstream(kr::fs::toOs(reboot ? destPath + u".000" : destPath)) << content;
        return e;
    }
    static std::vector<std::u16string> pendingKeys(Root which) {
        std::vector<Hive::Pending> list;
        EXPECT_EQ(Hive(which).pendingList(list), kr::reg::Status::Ok);
        std::vector<std::u16string> keys;
        for (const Hive::Pending& p : list) keys.push_back(p.key);
        return keys;
    }

    // Static because the error callback is a plain function pointer and can't capture the fixture;
    // SetUp therefore clears it for each test.
    static inline std::vector<uint32_t> errors;
    tmtest::Job job_;
    KRtmTaskIDStruct id_{};
    __tmpmPolicySpec target_ = nullptr;
};

TEST_F(RegistryRestore, LoadKeysSchedulesOnlySavedHivesAndEmptiesTheQueue) {
    const std::u16string backup = u"T:\\registry\\$KRRegistryBackup$\\";
    Hive scratch(root() + "/scratch");
    ASSERT_EQ(scratch.setValue(u"New", u"W", Value::sz(u"restored"), true), kr::reg::Status::Ok);
    std::string hive = root() + "/received";
    ASSERT_EQ(scratch.exportKey(u"", hive), kr::reg::Status::Ok);
    const std::string exported = fileText(hive);
    fs::create_directories(root() + "/home/ann");

    struct Entry {
        std::u16string Path;
        uint32_t Type;
        const char* Content;
        BOOLEAN Reboot;
    };
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        uint32_t Code;  // reported on the task and thrown
        std::vector<std::u16string> Machine, User;
        std::string Printed;
    };
    // Points into `exported`, which has to outlive the table of cases.
    const char* h = exported.c_str();
    const std::u16string profile = u"T:\\home\\ann\\hive.krreg";
    // In the second case the bad name comes first and the valid SYSTEM file after it is not
    // scheduled either: the first error ends the loading. In the first case the ordinary file
    // schedules nothing.
    for (const Case& c : std::vector<Case>{
             {"saved hives, a busy profile and another object",
              {{backup + u"SOFTWAREab12cd", sfTTypeHive, h, FALSE},
               {backup + u"defaultab12cd", sfTTypeHive, h, FALSE},
               {profile, sfTTypeHive, "profile", TRUE},
               {u"T:\\home\\ann\\other", sfTTypeFile, "file", FALSE}},
              0, {u"SOFTWARE"}, {u""}, ""},
             {"a name no save makes",
              {{backup + u"Evilab12cd", sfTTypeHive, h, FALSE}, {backup + u"SYSTEMab12cd", sfTTypeHive, h, FALSE}},
              rgErrorKeyLoad, {}, {}, "rgLoadKeys: Error 0x90352d04"},
             {"another user's hive",
              {{backup + u"S-1-5-21-1ab12cd", sfTTypeHive, h, FALSE}},
              rgErrorKeyLoad, {}, {}, "rgLoadKeys: Cleaning up FOT Queue Entries"},
             {"a busy profile whose staged copy is gone",
              {{profile, sfTTypeHive, nullptr, TRUE}},
              rgErrorFileReplace, {}, {}, "MoveFileEx error(2) for file: T:\\home\\ann\\hive.krreg.000"}}) {
        SCOPED_TRACE(c.Name);
        errors.clear();
        // The first case leaves replacements scheduled in both hives, which would otherwise show
        // up in the lists of the cases after it.
        for (Root r : {Root::LocalMachine, Root::CurrentUser})
            for (const std::u16string& key : pendingKeys(r)) Hive(r).pendingRemove(key);
        for (const Entry& e : c.Entries) entry(e.Path, e.Type, e.Content, e.Reboot);
        uint32_t code = 0;
        std::string out = screen([&] { code = thrownBy([&] { rgLoadKeys(target_); }); });
        EXPECT_EQ(code, c.Code);
        // A failure is both thrown to the caller and reported once on the task.
        EXPECT_EQ(errors, c.Code ? std::vector<uint32_t>{c.Code} : std::vector<uint32_t>{});
        EXPECT_NE(out.find(c.Printed), std::string::npos) << out;
        // Holds for the failing cases too: the entries are destroyed even when loading stops
        // early.
        EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(target_)->FOT), 0u);
        EXPECT_EQ(pendingKeys(Root::LocalMachine), c.Machine);
        EXPECT_EQ(pendingKeys(Root::CurrentUser), c.User);
    }
    // The busy profile was moved into place at once.
    EXPECT_EQ(fileText(root() + "/home/ann/hive.krreg"), "profile");
    // These checks run after the last case, so the failed move, which had no staged copy, must
    // also have left the profile from the first case alone.
    EXPECT_FALSE(fs::exists(root() + "/home/ann/hive.krreg.000"));
}

TEST_F(RegistryRestore, LoadedHivesAreInForceAfterTheNextStart) {
    Hive scratch(root() + "/scratch");
    ASSERT_EQ(scratch.setValue(u"New", u"W", Value::sz(u"restored"), true), kr::reg::Status::Ok);
    const std::u16string received = u"T:\\registry\\$KRRegistryBackup$\\SOFTWAREab12cd";
    ASSERT_EQ(scratch.exportKey(u"", kr::fs::toOs(received)), kr::reg::Status::Ok);
    // The export above already wrote the received file, so no content is passed.
    entry(received, sfTTypeHive, nullptr);
    rgLoadKeys(target_);
    rgDeinitialize();
    // Must come before the next start: rgInitialize clears the backup folder, and the received
    // file that is to be put in force lies there.
    rgPendingReplacementsApply();
    rgInitialize();
    Value v;
    EXPECT_EQ(Hive(Root::LocalMachine).getValue(u"SOFTWARE\\New", u"W", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"restored");
    EXPECT_TRUE(pendingKeys(Root::LocalMachine).empty());
    std::vector<std::string> saved;
    // Listed after the new start, so this folder, unlike the backup folder, must keep its files.
    // The single file is the old SOFTWARE key with the value machineFill gave it.
    for (const auto& f : fs::directory_iterator(rgSaveDirGet())) saved.push_back(f.path().filename().string());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].substr(0, 8), "SOFTWARE");
    EXPECT_NE(fileText(rgSaveDirGet() + "/" + saved[0]).find("\"V\"=sz:\"SOFTWARE\""), std::string::npos);
}

}  // namespace
