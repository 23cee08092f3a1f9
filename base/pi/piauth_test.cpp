/*
 * Exercises the logon checks end to end, first against a fake password check and once against PAM
 * with a temporary local account. A helper enciphers the password, calls the code under test
 * inside TRY/CATCH and folds the error code, the attached error fields and the printed text into
 * one value that the tests compare. The bypass switch, the configured group and the installed
 * password check are process-wide state, so the fixture sets them before each test and the order
 * of calls within a test matters. The last test creates real accounts, runs only as root and
 * removes what it made through a destructor.
 */
#include "base/pi/piauth.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
#include "base/pi/pie.h"
#include "base/pi/piauth_internal.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

extern char** environ;

namespace {

// Both commands exist in every test: the first call passes TRUE.
class CommandsRegistered : public testing::Environment {
    void SetUp() override {
        piAuthLogonFailureOK(TRUE);
        // Leaves the bypass off again after the first call turned it on.
        piAuthLogonFailureOK(FALSE);
    }
};
// The initialiser runs before main, so the environment is known by the time the tests start.
// GoogleTest takes ownership of the object and deletes it.
testing::Environment* const commandsRegistered = testing::AddGlobalTestEnvironment(new CommandsRegistered);

// ---- the test back end in place of PAM ----

struct FakeCheck {
    // Guards the writes in fakeCheck and fakeReset. Tests read the fields directly, after the call
    // under test has returned on the same thread.
    std::mutex mutex;
    // The PAM code that fakeCheck gives back whatever the credentials are, so a test picks the
    // answer and not the password.
    int result = PAM_SUCCESS;
    int calls = 0;
    std::string user;
    std::string password;
} fake;

// Keeps only the credentials of the latest call, while the counter shows whether the back end was
// reached at all.
int fakeCheck(const char* user, const char* password) {
    std::lock_guard lock(fake.mutex);
    ++fake.calls;
    fake.user = user;
    fake.password = password;
    return fake.result;
}

// Table tests call this before each case, so that calls is 0 or 1 for that case alone.
void fakeReset(int result) {
    std::lock_guard lock(fake.mutex);
    fake.result = result;
    fake.calls = 0;
    fake.user.clear();
    fake.password.clear();
}

// ---- helpers ----

using Block = std::array<uint8_t, GSE_PASSWORD_BLOCK_SIZE>;

// The password as UTF-16LE in a zeroed block (16 units at most), enciphered.
Block passwordBlock(std::u16string_view password) {
    Block clear{};
    // Sixteen units fill 32 bytes, low byte first: u"pw" becomes 70 00 77 00 and the rest stays
    // zero. A shorter password is therefore ended by the zeros, while one of 16 units has no
    // terminator in the block.
    for (std::size_t i = 0; i < password.size() && i < 16; ++i) {
        clear[2 * i] = static_cast<uint8_t>(password[i] & 0xFF);
        clear[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
    }
    Block coded{};
    gsePasswordEnCipherJkt(clear.data(), coded.data());
    return coded;
}

// A code of 0 means that the call threw nothing. The error fields keep their defaults when the
// error carried no such field.
struct Outcome {
    uint32_t code = 0;
    uint32_t ntError = 0;
    std::u16string userName;
    std::string printed;
};

// Turns a thrown error into data, so that a test can compare refusals as plain values. The error
// fields are fetched inside CATCH, where the error being handled is still the current one, and the
// printed text is collected on both paths.
template <class Call>
Outcome outcomeOf(Call call) {
    Outcome o;
    krtest::ScreenCapture screen;
    TRY {
        call();
    } CATCH {
        o.code = CATCH_CODE;
        if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError)) std::memcpy(&o.ntError, v, 4);
        if (auto* v = static_cast<const uint8_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaUserName))) {
            // Reads at most 256 units and stops at the first zero. The copy through memcpy makes
            // no demand on the alignment of the field's bytes.
            for (std::size_t i = 0; i < 512; i += 2) {
                char16_t c;
                std::memcpy(&c, v + i, 2);
                if (c == 0) break;
                o.userName += c;
            }
        }
    } END
    o.printed = screen.text();
    return o;
}

// Bypass is allowed by default, but this has an effect only while piAuthLogonFailureOK(TRUE) is in
// force; otherwise the back end is asked as usual.
Outcome authorize(const std::u16string& user, const std::u16string& domain, std::u16string_view password,
                  BOOLEAN bypassAllowed = TRUE) {
    const Block block = passwordBlock(password);
    return outcomeOf([&] { piAuthorizeEx(user.c_str(), domain.c_str(), block.data(), bypassAllowed); });
}

Outcome token(uint32_t uid, uint32_t gid) {
    const __piAuthToken t{uid, gid};
    return outcomeOf([&] { piAuthToken(&t); });
}

std::string host() {
    char name[256] = {};
    // One byte is held back so that the zeroed array still ends the string when a long host name
    // is cut.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, which a plain char above 0x7F may become.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The id is copied out at once because getgrnam returns storage that a later call may overwrite.
// If the group is absent, *gid keeps the caller's value.
bool groupExists(const char* name, gid_t* gid = nullptr) {
    const group* g = getgrnam(name);
    if (g && gid) *gid = g->gr_gid;
    return g != nullptr;
}

// Serves as both uid and gid. The tests that use it for a named account expect the system to call
// uid 65534 "nobody", since they compare the name reported for it.
constexpr uint32_t kNobody = 65534;

class AuthTest : public KrBaseTest {
protected:
    // Every test starts without a configured group, with the bypass off and with a fake that
    // accepts everything, so a refusal comes from the code under test unless the test sets another
    // result.
    void SetUp() override {
        KrBaseTest::SetUp();
        groupSet("");
        piAuthLogonFailureOK(FALSE);
        fakeReset(PAM_SUCCESS);
        _piAuthPasswordCheckSet(&fakeCheck);
    }
    void TearDown() override {
        // Null selects the real PAM check again, which RealAccountThroughPam also relies on.
        _piAuthPasswordCheckSet(nullptr);
        piAuthLogonFailureOK(FALSE);
        KrBaseTest::TearDown();
    }
    // NTGroup is read at start-up only: write it and start again.
    void groupSet(const std::string& group) {
        piiProfileStringWrite(u"Authentication", u"NTGroup", kr::u16(group).c_str());
        piAuthInitialize();
    }
};

TEST_F(AuthTest, BypassAcceptsAnyLogonUntilRealAuthorization) {
    piAuthLogonFailureOK(TRUE);
    Outcome o = authorize(u"anyone", u"ELSEWHERE", u"whatever");
    EXPECT_EQ(o.code, 0u);
    EXPECT_NE(o.printed.find("Authorization bypassed: 'ELSEWHERE\\anyone'\n"), std::string::npos) << o.printed;
    // The count shows that a bypassed logon does not even ask the back end.
    EXPECT_EQ(fake.calls, 0);

    // Callers that may not be bypassed (not on this machine) are checked.
    EXPECT_EQ(authorize(u"anyone", u"ELSEWHERE", u"whatever", FALSE).code, 0x9000083Du);

    // The command ends the bypass, so the call that succeeded above is now refused. The fake would
    // still accept the password: it is the foreign domain that fails.
    ASSERT_TRUE(cpStandInSyntaxGet(u"pi\\RealAuthorization"));
    cpStandInRun(u"pi\\RealAuthorization", {});
    EXPECT_EQ(authorize(u"anyone", u"ELSEWHERE", u"whatever").code, 0x9000083Du);
    // Tokens are never bypassed.
    piAuthLogonFailureOK(TRUE);
    EXPECT_EQ(token(kNobody, kNobody).code, 0x90000841u);
}

// Without a group the backup privilege decides; root holds it.
TEST_F(AuthTest, LogonOutcomes) {
    ASSERT_TRUE(getpwnam("nobody"));
    const std::u16string hostUpper = kr::u16(upper(host()));
    struct Case {
        std::u16string user;
        std::u16string domain;
        int pam;
        uint32_t code;
        bool checked;  // the back end was asked
    };
    // An empty domain, "." and the host name in upper case all mean this machine. A foreign
    // domain, an empty user and a 300-character user are refused without asking the back end. A
    // wrong password and an unknown user share 0x9000083D, other PAM failures give 0x9000083E, and
    // an accepted user without the privilege gives 0x90000841.
    const Case cases[] = {
        {u"root", u"", PAM_SUCCESS, 0, true},
        {u"root", u".", PAM_SUCCESS, 0, true},
        {u"root", hostUpper, PAM_SUCCESS, 0, true},
        {u"root", u"OTHERDOMAIN", PAM_SUCCESS, 0x9000083D, false},
        {u"", u"", PAM_SUCCESS, 0x9000083D, false},
        {std::u16string(300, u'a'), u"", PAM_SUCCESS, 0x9000083D, false},
        {u"root", u"", PAM_AUTH_ERR, 0x9000083D, true},
        {u"krtest-nobody-here", u"", PAM_USER_UNKNOWN, 0x9000083D, true},
        {u"root", u"", PAM_AUTHINFO_UNAVAIL, 0x9000083E, true},
        {u"root", u"", PAM_ACCT_EXPIRED, 0x9000083E, true},
        {u"nobody", u"", PAM_SUCCESS, 0x90000841, true},
        // PAM accepts a user that the account database does not know.
        {u"krtest-nobody-here", u"", PAM_SUCCESS, 0x90000841, true},
    };
    for (const Case& c : cases) {
        fakeReset(c.pam);
        const Outcome o = authorize(c.user, c.domain, u"pw");
        // Cuts the user to 20 characters, which keeps the label of the 300-character case
        // readable.
        const std::string label = kr::toOs(c.user).substr(0, 20) + "\\" + kr::toOs(c.domain) + " pam " +
                                  std::to_string(c.pam);
        EXPECT_EQ(o.code, c.code) << label;
        EXPECT_EQ(fake.calls, c.checked ? 1 : 0) << label;
        // For these failures the PAM code itself must survive, both in the NT error field and in
        // the printed message.
        if (c.code == 0x9000083E) {
            EXPECT_EQ(o.ntError, static_cast<uint32_t>(c.pam)) << label;
            EXPECT_NE(o.printed.find("LogonUser failed, error " + std::to_string(c.pam)), std::string::npos);
        }
        if (c.code == 0) {
            EXPECT_NE(o.printed.find("Authorization OK: '" + host() + "\\root'"), std::string::npos);
        }
        // The user is tested as well because the account unknown to the database ends with the
        // same code.
        if (c.code == 0x90000841 && c.user == u"nobody") {
            EXPECT_NE(o.printed.find("Authorization ** Rejected **: '" + host() + "\\nobody'"), std::string::npos);
        }
    }
}

// The block's 16th unit always ends the password.
TEST_F(AuthTest, PasswordBlockHoldsAtMostFifteenCharacters) {
    struct Case {
        std::u16string typed;
        std::string checked;
    };
    // In the third row the 16th unit, "y", is dropped and 15 characters reach the check. The
    // fourth row shows the conversion from UTF-16 to UTF-8: one unit, 00E4, arrives as the two
    // bytes C3 A4.
    const Case cases[] = {
        {u"short", "short"},
        {u"fifteen-chars-x", "fifteen-chars-x"},
        {u"sixteen-chars-xy", "sixteen-chars-x"},
        {u"p\u00e4ssw\u00f6rd", "p\xc3\xa4ssw\xc3\xb6rd"},
        {u"", ""},
    };
    for (const Case& c : cases) {
        fakeReset(PAM_SUCCESS);
        EXPECT_EQ(authorize(u"root", u"", c.typed).code, 0u) << c.checked;
        EXPECT_EQ(fake.password, c.checked);
        EXPECT_EQ(fake.user, "root");
    }
    fakeReset(PAM_SUCCESS);
    // A null block counts as an empty password and is passed on to the check; it is not an error
    // in itself.
    EXPECT_EQ(outcomeOf([] { piAuthorize(u"root", u"", nullptr); }).code, 0u);
    EXPECT_EQ(fake.password, "");
}

TEST_F(AuthTest, MembershipOfTheConfiguredGroup) {
    ASSERT_TRUE(getpwnam("nobody"));
    groupSet("root");
    EXPECT_EQ(token(0, 0).code, 0u);
    const Outcome refused = token(kNobody, kNobody);
    EXPECT_EQ(refused.code, 0x90000848u);
    EXPECT_EQ(refused.userName, kr::u16(host() + "\\nobody"));
    // The token's own group counts.
    EXPECT_EQ(token(kNobody, 0).code, 0u);
    // With a group configured the privilege plays no part.
    gid_t backup = 0;
    // Not every system has this group, so the check is made only where it exists.
    if (groupExists("backup", &backup)) {
        EXPECT_EQ(token(kNobody, backup).code, 0x90000848u);
    }

    fakeReset(PAM_SUCCESS);
    EXPECT_EQ(authorize(u"root", u"", u"pw").code, 0u);

    // A group that cannot be found refuses even root, with the same code as a non-member; only the
    // printed message tells the two apart.
    groupSet("krtest-no-such-group");
    const Outcome missing = token(0, 0);
    EXPECT_EQ(missing.code, 0x90000848u);
    EXPECT_NE(missing.printed.find("NetLocalGroupGetMembers NT error"), std::string::npos);
    EXPECT_EQ(missing.userName, kr::u16(host() + "\\root"));
}

TEST_F(AuthTest, BackupPrivilegeWithoutGroup) {
    ASSERT_TRUE(getpwnam("nobody"));
    EXPECT_EQ(token(0, 0).code, 0u);
    EXPECT_EQ(token(kNobody, kNobody).code, 0x90000841u);
    gid_t backup = 0;
    if (groupExists("backup", &backup)) {
        EXPECT_EQ(token(kNobody, backup).code, 0u);
    }
    // A uid that no account has.
    const Outcome unknown = token(4000000000u, 0);
    EXPECT_EQ(unknown.code, 0x90000841u);
    EXPECT_NE(unknown.printed.find("user authorization rejected"), std::string::npos);
    // A null token ends in the ordinary refusal code.
    EXPECT_EQ(outcomeOf([] { piAuthToken(nullptr); }).code, 0x90000841u);
}

TEST_F(AuthTest, TokenOfASocketPeer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The values start at 1 so that the comparisons below show they were overwritten. Both ends
    // belong to this process, so the peer's ids are its own effective ids.
    __piAuthToken t{1, 1};
    EXPECT_EQ(outcomeOf([&] { piAuthTokenFromSocket(pair[0], &t); }).code, 0u);
    EXPECT_EQ(t.uid, geteuid());
    EXPECT_EQ(t.gid, getegid());
    close(pair[0]);
    close(pair[1]);

    // No local peer: an unconnected TCP socket, a closed descriptor.
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    EXPECT_EQ(outcomeOf([&] { piAuthTokenFromSocket(tcp, &t); }).code, 0x90000841u);
    close(tcp);
    EXPECT_EQ(outcomeOf([&] { piAuthTokenFromSocket(-1, &t); }).code, 0x90000841u);
}

TEST_F(AuthTest, AuthorizeCommand) {
    // The command reports failure through its result, 1 or 0, and prints the error instead of
    // throwing it. Each run has its own capture, so the text belongs to that run alone.
    auto run = [](const std::u16string& password) {
        krtest::ScreenCapture screen;
        const uintptr_t result =
            cpStandInRun(u"pi\\Authorize", {{u"User", u"root"}, {u"Domain", u""}, {u"Password", password}});
        return std::make_pair(result, screen.text());
    };
    // Typed passwords are not cut to the block's 15 characters.
    const std::u16string longPassword = u"a typed password longer than fifteen";
    EXPECT_EQ(run(longPassword).first, 1u);
    EXPECT_EQ(fake.password, kr::toOs(longPassword));

    fakeReset(PAM_AUTH_ERR);
    const auto [result, printed] = run(u"wrong");
    EXPECT_EQ(result, 0u);
    EXPECT_NE(printed.find("Error thrown"), std::string::npos) << printed;

    krtest::ScreenCapture screen;
    cpStandInHelp(u"pi\\Authorize", HelpShort);
    cpStandInHelp(u"pi\\Authorize", HelpLong);
    cpStandInHelp(u"pi\\RealAuthorization", HelpShort);
    cpStandInHelp(u"pi\\RealAuthorization", HelpLong);
    // The whole text is compared, so the order of the four help calls above matters.
    EXPECT_EQ(screen.text(),
              "Authorize: Check if user can use service\n"
              "This command will check the credentials and determine\n"
              "if the user has the privilege required\n"
              "RealAuthorization: Enables authorization of users\n"
              "This command enables authorization of users\n");
}

// ---- PAM with a throw-away local account (root only) ----

std::string toolPath(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs a tool with an argument list (no shell), `input` on its standard
// input; returns its exit status, or -1.
int runTool(std::vector<std::string> args, const std::string& input = "") {
    // The arguments were passed by value, so the path can replace the tool name here and the
    // pointers in argv stay valid until the function returns.
    args[0] = toolPath(args[0].c_str());
    if (args[0].empty()) return -1;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    // Close-on-exec keeps the pipe's original descriptors out of the child. If the child inherited
    // the write end, it would never see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc == 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing the write end is what ends the tool's input; it must come before waitpid, or a tool
    // that reads to the end would wait for ever.
    close(in[1]);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A tool killed by a signal has no exit status and yields -1, like one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Accounts of earlier runs that died before their clean-up (their
// process is gone); those of runs still going are left alone.
void staleAccountsRemove() {
    std::vector<std::string> stale;
    setpwent();
    while (const passwd* pw = getpwent()) {
        const std::string name = pw->pw_name;
        if (name.rfind("krtu", 0) != 0 || name.size() <= 4) continue;
        const std::string digits = name.substr(4);
        // At most nine digits are accepted, so the largest value, 999999999, fits the int that
        // stoi returns.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        // Signal 0 sends nothing and only asks whether the process exists. For "krtu1234" it asks
        // about process 1234; any error other than ESRCH leaves the account alone.
        if (kill(static_cast<pid_t>(std::stoi(digits)), 0) != 0 && errno == ESRCH) stale.push_back(digits);
    }
    endpwent();
    // Removal waits until the enumeration is closed, because userdel changes the database being
    // read.
    for (const std::string& tag : stale) {
        runTool({"userdel", "-r", "krtu" + tag});
        runTool({"groupdel", "krtg" + tag});
    }
}

// A local account and group that exist for one test and are removed on
// every way out of it.
class ThrowAwayAccount {
public:
    ThrowAwayAccount(const std::string& password, bool inBackup) {
        const std::string tag = std::to_string(getpid());
        user_ = "krtu" + tag;
        group_ = "krtg" + tag;
        if (runTool({"groupadd", group_}) != 0) return;
        groupMade_ = true;
        const std::string groups = inBackup ? group_ + ",backup" : group_;
        if (runTool({"useradd", "-m", "-s", "/usr/sbin/nologin", "-G", groups, user_}) != 0) return;
        userMade_ = true;
        // The password goes through standard input, so it does not appear in the tool's argument
        // list.
        ok_ = runTool({"chpasswd"}, user_ + ":" + password + "\n") == 0;
    }
    // Undoes the steps in reverse order; -r also removes the home directory that -m created.
    ~ThrowAwayAccount() {
        if (userMade_) runTool({"userdel", "-r", user_});
        if (groupMade_) runTool({"groupdel", group_});
    }
    // A copy would remove the same account a second time.
    ThrowAwayAccount(const ThrowAwayAccount&) = delete;
    ThrowAwayAccount& operator=(const ThrowAwayAccount&) = delete;

    bool ok() const { return ok_; }
    const std::string& user() const { return user_; }
    const std::string& group() const { return group_; }

private:
    std::string user_, group_;
    bool groupMade_ = false, userMade_ = false, ok_ = false;
};

TEST_F(AuthTest, RealAccountThroughPam) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a local account";
    for (const char* tool : {"groupadd", "groupdel", "useradd", "userdel", "chpasswd"})
        if (toolPath(tool).empty()) GTEST_SKIP() << tool << " is missing";
    _piAuthPasswordCheckSet(nullptr);
    staleAccountsRemove();

    const bool backup = groupExists("backup");
    const std::u16string password = u"Kr-7pass#word";
    // The account is a local object, so a failed ASSERT, which returns from the test, still runs
    // its destructor. The password has 13 characters and so fits the block uncut.
    ThrowAwayAccount account(kr::toOs(password), backup);
    ASSERT_TRUE(account.ok());
    const std::u16string user = kr::u16(account.user());

    groupSet(account.group());
    EXPECT_EQ(authorize(user, u"", password).code, 0u);
    EXPECT_EQ(authorize(user, u".", u"Kr-7pass#worD").code, 0x9000083Du);
    EXPECT_EQ(authorize(u"krtest-nobody-here", u"", password).code, 0x9000083Du);

    // Logons on several threads at once.
    std::vector<uint32_t> codes(4, 1);
    std::vector<std::thread> threads;
    const Block block = passwordBlock(password);
    for (std::size_t i = 0; i < codes.size(); ++i)
        threads.emplace_back([&, i] {
            // Each thread sets up its own context before the first TRY and gives it up after END.
            pitThreadContextCreate();
            TRY {
                piAuthorize(user.c_str(), u"", block.data());
                codes[i] = 0;
            } CATCH {
                codes[i] = CATCH_CODE;
            } END
            pitThreadContextDestroy(nullptr);
        });
    for (auto& t : threads) t.join();
    for (uint32_t code : codes) EXPECT_EQ(code, 0u);

    // The account may be in the backup group, yet it is refused here: membership of the configured
    // group decides alone. Without a group, the next step, the same account passes if it is in
    // backup.
    groupSet("root");
    EXPECT_EQ(authorize(user, u"", password).code, 0x90000848u);

    groupSet("");
    EXPECT_EQ(authorize(user, u"", password).code, backup ? 0u : 0x90000841u);
}

}  // namespace
