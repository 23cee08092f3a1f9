// The log-on answers of the server object from another host: the stored
// "Default" credentials hold a wrong password, so kra refuses them and
// connecting asks AuthRequired; a handler answering with a user and a
// password that kra refuses too is asked again with the refusal, and
// refusing to answer fails the connection with the message and RPCError.
// Nothing refused is saved. The program runs itself inside krb for the
// part that talks to the server.
#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ax/axapp.h"
#include "ax/axdispatch.h"
#include "ax/axserver.h"
#include "ob/obcred.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "terminal/uiseam.h"
#include "tests/support/axinhost.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using namespace ax;

using axtest::Seam;

// The stored credentials under KEY as "user domain", or "none".
std::string stored(std::u16string_view name) {
    ObRegKey root, key;
    std::u16string user, domain;
    uint8_t block[OB_PASSWORD_BLOCK];
    if (CObServer::OpenCredentialsRootKey(root) == 0 && ObRegKeyOpen(root, name, key) &&
        CObServer::ReadCredentialsValues(key, user, domain, block))
        return kr::toOs(user) + " " + kr::toOs(domain);
    return "none";
}

QVariant run(QObject* o, int dispid, unsigned kind, QVariantList args = {}) {
    const AxResult r = axDispatch(o, dispid, kind, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid;
    return r.value;
}

TEST(AxLogOnInHost, ARefusedAnswerIsAskedAgain) {
    if (!std::getenv("AX_LOGON"))
        GTEST_SKIP() << "runs inside a test host only";
    axtest::InHostApp app("axlogon_host_test");
    {
        // The password as plain text, which the library enciphers on reading.
        ObRegKey root, key;
        ASSERT_EQ(CObServer::OpenCredentialsRootKey(root), 0u);
        ASSERT_EQ(ObRegKeyCreate(root, OB_DEFAULT_CREDENTIALS_KEY, key), 0u);
        const uint8_t block[OB_PASSWORD_BLOCK]{};
        ASSERT_EQ(CObServer::WriteCredentialsValues(key, u"nosuchuser", u"krb", block), 0u);
        ASSERT_EQ(key.hive.setValue(key.path, u"Password", kr::reg::Value::sz(u"wrong")), kr::reg::Status::Ok);
    }
    Seam seam;
    SetUiSeam(&seam);
    struct Asked {
        int flags;
        QString error;
        size_t password;
    };
    std::vector<Asked> asked;
    QStringList rpcErrors;
    const int sink = axAddEventSink([&](QObject*, const AxMember& ev, const QVariantList& args) {
        if (ev.dispid == 16)
            rpcErrors << args.value(0).toString();
        if (ev.dispid != 4)
            return;
        auto* server = qobject_cast<CAxServer*>(args.value(0).value<QObject*>());
        ASSERT_NE(server, nullptr);
        ASSERT_NE(server->server(), nullptr);
        const bool first = asked.empty();
        if (first) {
            run(server, 14, AxPut, {QString("nobody")});
            run(server, 16, AxPut, {QString(20, u'p')});
            run(server, 17, AxPut, {1});
            run(server, 11, AxPut, {true});
        } else {
            run(server, 11, AxPut, {false});
        }
        asked.push_back({run(server, 17, AxGet).toInt(), run(server, 13, AxGet).toString(),
                         kr::u16nlen(server->server()->GetPtrCredentialsInformation()->Password, 16)});
        EXPECT_EQ(run(server, 14, AxGet).toString(), "nobody");
        EXPECT_TRUE(run(server, 12, AxGet).toBool());
        run(server, 54, AxMethod);
    });
    {
        std::unique_ptr<QObject> sys(createControl("KR.AxSysCtrl.1"));
        ASSERT_NE(sys, nullptr);
        run(sys.get(), 1, AxPut, {QString("-nodiscover")});
        run(sys.get(), 9, AxMethod, {QString("kra")});
        CAxServer none;
        std::unique_ptr<QObject> server(run(&none, 90, AxMethod, {QString("kra")}).value<QObject*>());
        ASSERT_NE(server, nullptr);
        run(server.get(), 46, AxMethod);
        EXPECT_FALSE(run(server.get(), 3, AxGet).toBool());
    }
    axRemoveEventSink(sink);
    // The library's servers go before the application does.
    axApp().ExitInstance();
    ASSERT_EQ(asked.size(), 2u);
    // The password field keeps 15 characters and its terminator.
    EXPECT_EQ(asked[0].password, 15u);
    // Refused, waiting, and first taken from "Default": both times.
    EXPECT_EQ(asked[0].flags, 11);
    EXPECT_FALSE(asked[0].error.isEmpty());
    EXPECT_EQ(asked[1].flags, 11);
    EXPECT_FALSE(asked[1].error.isEmpty());
    // The refused answer asked to be saved under the server's key: it is not.
    EXPECT_EQ(stored(ObServerCredentialsKeyName(u"kra")), "none");
    EXPECT_EQ(stored(OB_DEFAULT_CREDENTIALS_KEY), "nosuchuser krb");
    ASSERT_EQ(seam.shown.size(), 1) << seam.shown.join("\n").toStdString();
    ASSERT_EQ(rpcErrors.size(), 1);
    EXPECT_EQ(seam.shown[0], rpcErrors[0]);
    SetUiSeam(nullptr);
}

// ---- the hosts ----

class AxLogOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("AX_LOGON"))
            GTEST_SKIP() << "inside the host";
        const std::string why = hosts_.up({"kra", "krb"});
        if (!why.empty())
            GTEST_SKIP() << why;
        ns_ = krtest::freshDir("axlogonns");
        kra_.prepare();
        kra_.launcher_ = hosts_.launcher("kra");
        std::ofstream(kra_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << kra_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";
        kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
        ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    }
    void TearDown() override {
        if (kra_.pid_ > 0) {
            EXPECT_EQ(krtest::exitStatus(kra_.stop(SIGTERM)), 0) << kra_.err();
        }
        std::error_code ec;
        if (!ns_.empty())
            fs::remove_all(ns_, ec);
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess kra_;
    std::string ns_;
};

TEST_F(AxLogOnHost, ARefusedAnswerIsAskedAgain) {
    std::vector<std::string> command{"120"};
    for (const std::string& l : hosts_.launcher("krb"))
        command.push_back(l);
    command.push_back(fs::read_symlink("/proc/self/exe"));
    command.push_back("--gtest_filter=AxLogOnInHost.*");
    const auto r = krtest::runProgram("/usr/bin/timeout", command,
                                      {"KR_ROOT=" + kra_.root_, "KR_MSRPC_NS=" + ns_, "AX_LOGON=1",
                                       "XDG_CONFIG_HOME=" + ns_ + "/user", "QT_QPA_PLATFORM=offscreen",
                                       "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

} // namespace
