// The server object's script, destination and settings members through
// axcall in a test host against the service, the way the console calls
// them: a script policy made disabled with its command kept, a target
// server added and removed, mail and rotation settings written and read
// back, and the cache reserve refused by a server that keeps no cache;
// and the files list of a folder on the server with a rule set.
#include "tests/support/medialib.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/axhost.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The output without its guard events (every remote call is framed).
std::string results(const std::string& text) {
    return std::regex_replace(text, std::regex("event (BeforeRPC|AfterRPC)[^\n]*\n"), "");
}

class AxSettingsHost : public axtest::AxServiceHost {
protected:
    // The service in kra; a storage server has a simulated library of 10
    // slots holding 3 tapes. Volume D holds the files the files list shows.
    void start(bool storage) {
        storage_ = storage;
        startService({"kra"}, "axsettings", KR_JNL_FAKE, {.autoloaders = storage});
    }
    void prepareRoot() override {
        if (storage_) {
            krtest::MediaLibrary library;
            library.slots = 10;
            library.tapes = {0, 4, 7};
            std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library.ini();
        }
        const std::string volume = svc_.root_ + "/vold";
        fs::create_directories(volume + "/Data/sub");
        std::ofstream(volume + "/Data/small") << std::string(10239, 'x');
        std::ofstream(volume + "/Data/big") << std::string(10240, 'x');
    }
    bool storage_ = false;
};

TEST_F(AxSettingsHost, ScriptsTargetsAndSettings) {
    start(true);
    if (IsSkipped() || HasFatalFailure())
        return;
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string longCommand(300, 'x');
    const auto r = axcall({// A script policy (@2), its parameters (@3).
                           "call", "52", "s1", "echo hi", "obj", "get", "4", "get", "5", "get", "6", "obj", "get",
                           "1", "get", "2", "get", "4", "obj", "@1",
                           // The command is cut to what the record holds (@4, @5).
                           "call", "52", "s2", longCommand, "obj", "get", "6", "obj", "get", "4", "obj", "@1",
                           // A target server the server did not list yet, then gone
                           // twice: the second remove is silent.
                           "call", "56", "tsone", "get", "4", "call", "53", "tsone", "get", "4", "call", "53",
                           "tsone",
                           // Mail settings (@6) written and read back (@7).
                           "get", "42", "obj", "put", "1", "mail.example:25", "put", "2", "kr@example", "obj", "@1",
                           "put", "42", "@6", "get", "42", "obj", "get", "1", "get", "2", "obj", "@1",
                           // Rotation settings (@8) written and read back (@9).
                           "get", "29", "obj", "put", "1", "3", "put", "4", "2", "9", "obj", "@1", "put", "29", "@8",
                           "get", "29", "obj", "get", "1", "get", "4", "2", "obj", "@1",
                           // The library and the log-on record nobody asked for.
                           "get", "41", "get", "18", "get", "12", "get", "13", "get", "17", "get", "36", "get", "32",
                           "get", "37", "get", "40", "get", "35", "get", "30", "get", "83", "2",
                           // Server facts and the objects it hands out.
                           "get", "27", "put", "21", "Q:\\maps", "get", "21", "get", "19", "get", "28", "get",
                           "20"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = results(r.out);
    EXPECT_TRUE(has(out, "call 52 = [IAxPolicy s1]\nobj [IAxPolicy s1]\nget 4 = s1\nget 5 = 1\n"
                         "get 6 = [IAxJobParams]\nobj [IAxJobParams]\nget 1 = 4\nget 2 = 1\nget 4 = echo hi\n"))
        << out << r.err;
    EXPECT_TRUE(has(out, "get 4 = " + longCommand.substr(0, 259) + "\n")) << out;
    EXPECT_TRUE(has(out, "call 56 = true\nget 4 = 1\ncall 53\nget 4 = 0\ncall 53\n")) << out;
    EXPECT_TRUE(has(out, "get 1 = mail.example:25\nget 2 = kr@example\n")) << out;
    EXPECT_TRUE(has(out, "get 1 = 3\nget 4 = 9\n")) << out;
    EXPECT_TRUE(has(out, "get 41 = true\nget 18 = false\nget 12 = false\nget 13 = \nget 17 = 0\n")) << out;
    EXPECT_TRUE(has(out, "get 36 = 1\nget 32 = 10\nget 37 = 7\nget 40 = false\nget 35 = false\nget 30 = \n"
                         "get 83 = 0\n"))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("get 27 = Windows NT [0-9]+\\.[0-9]+ \\(Build [0-9]+")))
        << out;
    EXPECT_TRUE(has(out, "put 21\nget 21 = Q:\\maps\nget 19 = [IAxJob ")) << out;
    EXPECT_TRUE(has(out, "get 28 = [IAxPolicy Janitor]\nget 20 = [IAxAlertConfiguration]\n")) << out;
    EXPECT_EQ(count(out, "msgbox"), 0u) << out;
    EXPECT_FALSE(has(r.out, "off the GUI thread")) << r.out;
}

// A server that is not a storage server keeps no cache: the error
// convention reports the refusal and the member gives 0.
TEST_F(AxSettingsHost, CacheReserveOfAServerWithoutCache) {
    start(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto r = axcall({"get", "33"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = results(r.out);
    std::smatch box, error;
    ASSERT_TRUE(std::regex_search(out, box, std::regex("\nmsgbox ([^\n]+)\n"))) << out;
    ASSERT_TRUE(std::regex_search(out, error, std::regex("\nevent RPCError\\(16\\) ([^\n]+)\n"))) << out;
    EXPECT_EQ(box[1].str(), error[1].str());
    EXPECT_TRUE(has(out, "get 33 = 0\n")) << out;
}

// The files list of a folder on the server: the sub-folder first, then
// the files with their sizes; a rule set that includes the sub-folder
// checks its row only. The list is rendered for review.
TEST_F(AxSettingsHost, FilesListOfAFolder) {
    start(false);
    if (IsSkipped() || HasFatalFailure())
        return;
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto r = axcall({"get", "6", "obj", "call", "3", "call", "5", "D:\\Data\\sub\\*", "5", "obj", "@1",
                           "new", "KR.AxLvwCtrl.1", "put", "1", "8", "put", "9", "@1", "put", "9", "@2", "put", "2",
                           "D:\\Data\\", "get", "11", "get", "30", "0", "0", "get", "19", "0", "get", "30", "1", "0", "get",
                           "30", "1", "1", "get", "19", "1", "get", "30", "2", "0", "get", "30", "2", "1", "get", "19",
                           "2", "png", dir_ + "/files.png", "400x120",
                           // The rule the included sub-folder stands for.
                           "get", "26", "0", "obj", "get", "2", "get", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = results(r.out);
    EXPECT_TRUE(has(out, "get 11 = 3\nget 30 = sub\nget 19 = 2\nget 30 = big\nget 30 = 10KB\nget 19 = 1\n"
                         "get 30 = small\nget 30 = 10239\nget 19 = 1\npng " + dir_ + "/files.png\n"))
        << out << r.err;
    EXPECT_TRUE(has(out, "get 2 = D:\\Data\\sub\\*\nget 1 = 5\n")) << out;
    if (const char* keep = std::getenv("AX_FILES_PNG"))
        fs::copy_file(dir_ + "/files.png", std::string(keep) + "/files.png", fs::copy_options::overwrite_existing);
    EXPECT_EQ(count(out, "msgbox"), 0u) << out;
}

} // namespace
