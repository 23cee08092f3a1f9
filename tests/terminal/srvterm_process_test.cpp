// srvterm as a program of its own: start-up failures, the listener's
// port, one instance per session, and the screenshot of a live service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/basehost.h"
#include "tests/support/guiprogram.h"

namespace {

using krtest::Outcome;

// Starts srvterm as a child process and judges it by its exit status, its two output streams and
// the files it leaves. The fixture writes the settings into a registry hive below the test's own
// folder before a child runs, and the tests then vary the command line, the environment or what
// already holds a port. Most runs end by themselves and are checked afterwards; a program that has
// to stay up is spawned, polled for and stopped with a signal.
class SrvtermProgram : public krtest::GuiProgramTest {
protected:
    SrvtermProgram() : GuiProgramTest(KR_SRVTERM, "srvtermproc") {}
    void SetUp() override {
        // The base class goes first, since the lines after it write below dir_, which comes from
        // there.
        GuiProgramTest::SetUp();
        std::filesystem::create_directories(dir_ + "/logs");
        // The hive is a local object, so it is gone before a test body starts a program that reads
        // the same settings.
        kr::reg::Hive user(dir_ + "/config/korrind/registry");
        user.setValue(u"Software\\Korrind Systems\\srvterm\\Settings", u"LogDir",
                      kr::reg::Value::sz(kr::fromOs(dir_ + "/logs")), true);
    }
    // Call this before the program starts. The screenshot test needs it because its command line
    // names a server but no account.
    void storeDefaultCredentials() {
        kr::reg::Hive user(dir_ + "/config/korrind/registry");
        const std::u16string key = u"Software\\Korrind Systems\\OB\\Default";
        user.setValue(key, u"Username", kr::reg::Value::sz(u"tester"), true);
        user.setValue(key, u"Domain", kr::reg::Value::sz(u""), true);
        user.setValue(key, u"Password", kr::reg::Value::sz(u"pw"), true);
    }
};

TEST_F(SrvtermProgram, FaultyCommandLinesEndTheProgram) {
    // Each pair is the faulty argument and the text due after the common prefix: "/" must give
    // "Error parsing command line: Null switch".
    const std::pair<const char*, const char*> cases[] = {
        {"/X:srv01", "Unknown switch"}, {"/", "Null switch"}, {"/A", "/AUTOCONNECT did not specify a server"}};
    for (const auto& [line, error] : cases) {
        Outcome o = run({"--batch", "--listen-port", "0", line});
        EXPECT_NE(o.status, 0) << line;
        EXPECT_NE(o.err.find(std::string("Error parsing command line: ") + error), std::string::npos) << o.err;
    }
    Outcome o = run({"--nosuchoption"});
    EXPECT_NE(o.status, 0);
}

// Usage and version answer without a display or a listener, whatever
// else the line holds.
TEST_F(SrvtermProgram, UsageAndVersion) {
    // Qt has no platform plugin of this name, so creating the GUI application would abort the
    // child; status 0 shows the answer came earlier.
    for (std::string& e : env_)
        if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=nosuchplatform";
    // The second row adds a switch that fails on its own in the test above, so --help has to win
    // over the parse error.
    const std::pair<std::vector<std::string>, std::vector<const char*>> cases[] = {
        {{"--help"}, {"usage: srvterm ", "--listen-port N", "--batch", "--screenshot FILE", "/A[UTOCONNECT]:", "--version"}},
        {{"--batch", "--help", "/X:srv01"}, {"usage: srvterm "}},
        {{"--version"}, {"srvterm version "}},
    };
    for (const auto& [args, parts] : cases) {
        Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << args[0] << "\n" << o.err;
        for (const char* part : parts) EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
        EXPECT_EQ(o.err, "") << args[0];
    }
    EXPECT_TRUE(std::regex_search(run({"--version"}).out, std::regex("^srvterm version [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST_F(SrvtermProgram, OutsideAnInstallationItMakesNoFolder) {
    // No root given: the default, ./var, does not exist in the working
    // folder, and reading the password cipher's key must not make it.
    for (std::string& e : env_)
        if (e.rfind("KR_ROOT=", 0) == 0) e = "KR_ROOT=";
    Outcome o = run({"--batch", "--listen-port", "0", "/X:srv01"});
    EXPECT_NE(o.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/var/etc")) << o.err;
}

TEST_F(SrvtermProgram, APortHeldByAnotherProgram) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname below
    // reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &size);
    // sin_port is in network byte order. Without ntohs, port 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    Outcome o = run({"--batch", "--listen-port", std::to_string(ntohs(a.sin_port))});
    // Closed only after the run, as the port must stay taken while srvterm tries it.
    close(holder);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("The PICI port is already in use!"), std::string::npos) << o.err;
}

TEST_F(SrvtermProgram, ASecondStartEndsAndTheFirstStays) {
    pid_t first = spawn({"--batch", "--listen-port", "0"}, dir_ + "/out1", dir_ + "/err1");
    bool listening = false;
    // At most 200 rounds of 50 ms, about 10 seconds. A name starting with "srvterm-" in the run
    // folder is the sign that the first instance is up; starting the second sooner would be a
    // race.
    for (int i = 0; i < 200 && !listening; ++i) {
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/run"))
            listening = listening || e.path().filename().string().rfind("srvterm-", 0) == 0;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << krtest::readFileOf(dir_ + "/err1");
    Outcome second = run({"--batch", "--listen-port", "0"});
    // Finding another instance is no error: the second start ends with 0.
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(wait(first, 300), -1) << "the first keeps running";
    kill(first, SIGTERM);
    // SIGTERM has to lead to an orderly exit with 0, not to death by the signal.
    EXPECT_EQ(wait(first), 0);
}

TEST_F(SrvtermProgram, ScreenshotOfALiveService) {
    const std::string hostRoot = krtest::freshRoot("shothost");
    const uint16_t port = krtest::testPort(25000);
    krtest::Host host(hostRoot, port, true);
    ASSERT_TRUE(host.ready());
    storeDefaultCredentials();
    const std::string png = dir_ + "/shot.png";
    Outcome o = run({"--screenshot", png, "/A:127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("1 Connection\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("127.0.0.1/Default Output\n"), std::string::npos) << o.out;
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    // One exact match anywhere in the picture sets a flag, and it stays set for the remaining
    // pixels.
    bool cyan = false, frame = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            cyan = cyan || (qRed(p) == 0 && qGreen(p) == 255 && qBlue(p) == 255);
            frame = frame || (qRed(p) == 255 && qGreen(p) == 255 && qBlue(p) == 192);
        }
    EXPECT_TRUE(cyan) << "attribute 0x30 of Default Output";
    EXPECT_TRUE(frame) << "the view's pale yellow frame";
    // The host has to be down before the last run, which expects the same port to refuse it.
    host.stop();
    std::filesystem::remove_all(hostRoot);

    // Nobody serves the port now: 1, with the reason.
    Outcome failed = run({"--screenshot", png, "/A:127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Can't connect"), std::string::npos) << failed.err;
}

}  // namespace
