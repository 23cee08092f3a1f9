// The set-aside step of a recovery against scratch folders: what moves,
// what comes back, and the cache paths refused before anything moves.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "service/im/imglobal.h"
#include "service/pm/dr/pmdrdel.h"
#include "service/ws/wsreg.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;

// The registry takes the address of a text pointer, so v has to live until the call returns.
void valueSet(const char16_t* name, const std::string& path) {
    const std::u16string v = kr::fs::fromOs(path);
    const char16_t* text = v.c_str();
    wsRegValueSet(imRegRootKeyNameGet(), name, TypeString, MultiUnused, &text, 0);
}

// Every entry under `dir` (links by their target text), by relative path.
std::map<std::string, std::string> tree(const std::string& dir) {
    // A sorted map, so two trees compare equal whatever order the file system lists them in.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        // Links are tested first because is_directory follows them: cache/dirlink would otherwise
        // count as a plain folder and its target would go unchecked. The iterator itself does not
        // descend into linked folders.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "/";
        } else {
            std::ifstream in(it->path());
            out[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    return out;
}

class PmdrSetAside : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        base_ = root() + "/srv";
        // The protected directory lies inside the unprotected one, so moving the files of "data"
        // must leave the folder "protected" where it is.
        for (const char* d : {"data/protected", "journal/j1", "cache/a/b", "elsewhere"}) fs::create_directories(base_ + "/" + d);
        put("data/protected/KRDSETS.DAT", "p");
        put("data/UNPROT.DAT", "u");
        put("journal/J0001", "j");
        put("journal/j1/inner", "ji");
        put("cache/slot1", "c1");
        put("cache/a/b/slot2", "c2");
        put("elsewhere/target", "t");
        // One link to a file and one to a folder, both leading outside the folders that are set
        // aside, so any step that followed a link would show up in "elsewhere".
        fs::create_symlink(base_ + "/elsewhere/target", base_ + "/data/protected/link");
        fs::create_symlink(base_ + "/elsewhere", base_ + "/cache/dirlink");
        valueSet(imValueProtectedDatasetDirectory, base_ + "/data/protected");
        valueSet(imValueUnprotectedDatasetDirectory, base_ + "/data");
        valueSet(imValueJournalRoot, base_ + "/journal");
        // The trailing separator is deliberate: unless it is stripped, the suffix would name a
        // folder inside the cache instead of one beside it.
        valueSet(u"CachePath", base_ + "/cache/");
    }
    void put(const std::string& rel, const std::string& text) { std::ofstream(base_ + "/" + rel) << text; }
    std::string base_;
};

TEST_F(PmdrSetAside, FilesGoAsideAndComeBackWhenNothingWasRestored) {
    const auto before = tree(base_);
    __pmdrDatasetsDelete();
    // Subfolders of the dataset folders and the journal root stay; the
    // cache is emptied; links moved, their targets untouched.
    std::map<std::string, std::string> data;
    for (const auto& [path, what] : tree(base_ + "/data"))
        if (path.find('/') == std::string::npos) data[path] = what;
    // UNPROT.DAT has gone to data.setaside, beside "data". The set-aside folder of "protected"
    // lies within "data" and stays, since only files are moved from there.
    EXPECT_EQ(data, (std::map<std::string, std::string>{{"protected", "/"}, {"protected.setaside", "/"}}));
    EXPECT_EQ(tree(base_ + "/data/protected.setaside"),
              (std::map<std::string, std::string>{{"KRDSETS.DAT", "p"}, {"link", "-> " + base_ + "/elsewhere/target"}}));
    EXPECT_EQ(tree(base_ + "/journal"), (std::map<std::string, std::string>{{"j1", "/"}, {"j1/inner", "ji"}}));
    EXPECT_TRUE(fs::is_empty(base_ + "/cache"));
    // The top folder "a" is renamed as a whole, so what lies deeper keeps its relative path.
    EXPECT_EQ(tree(base_ + "/cache.setaside").count("a/b/slot2"), 1u);
    EXPECT_EQ(tree(base_ + "/elsewhere"), (std::map<std::string, std::string>{{"target", "t"}}));

    __pmdrDatasetsSetAsideEnd(FALSE);
    // Comparing the whole tree also proves that the four set-aside folders are gone.
    EXPECT_EQ(tree(base_), before);
}

TEST_F(PmdrSetAside, ARestoreDeletesTheSetAsideFilesAndNeverWhatLinksLeadTo) {
    __pmdrDatasetsDelete();
    // Plays the restored copy. It has the name of a file set aside, so the step at the end must
    // delete the old one and leave this one.
    put("data/protected/KRDSETS.DAT", "restored");
    __pmdrDatasetsSetAsideEnd(TRUE);
    for (const char* aside : {"data/protected.setaside", "data.setaside", "journal.setaside", "cache.setaside"})
        EXPECT_FALSE(fs::exists(base_ + "/" + aside)) << aside;
    // UNPROT.DAT and the link are missing because they were deleted with their set-aside folders.
    EXPECT_EQ(tree(base_ + "/data"),
              (std::map<std::string, std::string>{{"protected", "/"}, {"protected/KRDSETS.DAT", "restored"}}));
    EXPECT_EQ(tree(base_ + "/elsewhere"), (std::map<std::string, std::string>{{"target", "t"}}));
}

TEST_F(PmdrSetAside, ACachePathThatCouldTakeTheServerWithItIsRefusedBeforeAnythingMoves) {
    const auto before = tree(base_);
    // In order: a relative path, the root, a parent of the dataset folders, a dataset folder
    // itself, a path that normalizes to that parent, the test's root above it all, and a detour
    // that normalizes to "data". A check of the text as written would let the two with ".."
    // through.
    const std::vector<std::string> bad{"cache", "/", base_, base_ + "/data", base_ + "/journal/..", root(),
                                       base_ + "/elsewhere/../data"};
    for (const std::string& cache : bad) {
        SCOPED_TRACE(cache);
        valueSet(u"CachePath", cache);
        EXPECT_EQ(krtest::thrownBy([] { __pmdrDatasetsDelete(); }), uint32_t(pifErrorAccess));
        EXPECT_EQ(tree(base_), before);
    }
    // A folder left from an earlier recovery is not overwritten.
    valueSet(u"CachePath", base_ + "/cache");
    // The journal is third in the list, after both dataset folders. The tree is still unchanged
    // afterwards because every folder is checked for leftovers before the first one is moved.
    fs::create_directories(base_ + "/journal.setaside");
    EXPECT_EQ(krtest::thrownBy([] { __pmdrDatasetsDelete(); }), uint32_t(pifErrorMkDir));
    fs::remove(base_ + "/journal.setaside");
    EXPECT_EQ(tree(base_), before);
}

// A server never configured has none of the folder settings: each folder
// is where its module keeps it, beneath the installation root.
class PmdrSetAsideDefaults : public KrBaseTest {};

TEST_F(PmdrSetAsideDefaults, WithoutSettingsTheFoldersBeneathTheInstallationGoAsideAndComeBack) {
    const std::string top = kr::rootSub("");
    for (const char* d : {"data/protected", "journal", "cache/a"}) fs::create_directories(top + "/" + d);
    // Each file holds its own path as text, but only its presence is checked below.
    for (const char* f : {"data/protected/KRDSETS.DAT", "data/UNPROT.DAT", "journal/J0001", "cache/a/slot"})
        std::ofstream(top + "/" + f) << f;
    __pmdrDatasetsDelete();
    // "cache/a" is checked as a folder since the cache gives up its subfolders too; after the move
    // back, the file within it is looked for.
    for (const char* f : {"data/protected/KRDSETS.DAT", "data/UNPROT.DAT", "journal/J0001", "cache/a"})
        EXPECT_FALSE(fs::exists(top + "/" + f)) << f;
    __pmdrDatasetsSetAsideEnd(FALSE);
    for (const char* f : {"data/protected/KRDSETS.DAT", "data/UNPROT.DAT", "journal/J0001", "cache/a/slot"})
        EXPECT_TRUE(fs::exists(top + "/" + f)) << f;
}

}  // namespace
