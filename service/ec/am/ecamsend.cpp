// Alert management: the Net Send program and the alert mail.
//
// Linux has no messenger service: a program named by NetSendProgram in
// section "Alert Management" takes its place. It runs once per recipient
// with the arguments {program, recipient}, never through a shell (alert
// texts carry file, server and job names), and reads the message on its
// standard input.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pisc.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam_internal.h"

extern char** environ;

using namespace ecam;

namespace {

// The service's strings of the alert messages.
constexpr char16_t kNetSendPrefix[] = u"Quillbank Alert:";
constexpr char16_t kMailFrom[] = u"\nQuillbank alert from ";
constexpr char16_t kMailHelp[] = u"\n\n\nSee https://support.quillbank.example/alerts/alert";
constexpr char16_t kMailHelpEnd[] = u"for alert help.\n";
constexpr char16_t kMailSubject[] = u"Quillbank Alert From";
constexpr int kProgramSeconds = 30;

// Runs the program for one recipient with the message on its standard
// input; returns 0 or the errno of a start that failed. A program still
// running after 30 s is killed; its exit status is not looked at.
int programRun(const std::string& program, const std::string& recipient, const std::string& message) {
    // A stream socket rather than a pipe: a program that exits without
    // reading must not raise SIGPIPE in the service (MSG_NOSIGNAL).
    int in[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(recipient.c_str()), nullptr};
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (started != 0) {
        close(in[1]);
        return started;
    }
    shutdown(in[1], SHUT_RD);
    for (size_t done = 0; done < message.size();) {
        const ssize_t n = send(in[1], message.data() + done, message.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kProgramSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        poll(nullptr, 0, 20);
    }
    return 0;
}

}  // namespace

namespace ecam {

void netSend(uint32_t alert, const std::u16string& text) {
    if (piciVolumeLevelGet() > 1) print(u"__ecamNetSendSend: entering\n");
    const std::vector<std::u16string> recipients = routeList(alert, u"NetSendRecipients");
    if (recipients.empty()) return;
    const std::string program = netSendProgram();
    const std::string message = kr::toOs(std::u16string(kNetSendPrefix) + u" \"" + text + u" \"");
    for (const std::u16string& r : recipients) {
        if (const int error = programRun(program, kr::toOs(r), message)) {
            print(u"Attempt to Net Send Message failed with error 0x%x\n", error);
            return;
        }
    }
}

void alertMail(uint32_t alert, const std::u16string& text) {
    const std::vector<std::u16string> recipients = routeList(alert, u"EmailRecipients");
    if (recipients.empty()) THROW(ecamErrorNoRecipients);
    char16_t host[piscHostNameSize] = {};
    piscHostNameGet(host, piscHostNameSize);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[64] = {}, time[16] = {};
    std::strftime(date, sizeof date, "%x", &local);
    std::strftime(time, sizeof time, "%H:%M", &local);
    const std::u16string body =
        kr::format(u"%s %s%s'%s'\n\n%s%s%d %s", kr::fromOs(date), kr::fromOs(time), kMailFrom, host, text, kMailHelp,
                   static_cast<int>(alert & 0x3FFF) - 823, kMailHelpEnd);
    const std::u16string subject = kr::format(u"%s '%s'", kMailSubject, host);
    std::vector<const char16_t*> to;
    for (const std::u16string& r : recipients) to.push_back(r.c_str());
    to.push_back(nullptr);
    ecamMailSend(to.data(), subject.c_str(), body.c_str());
}

}  // namespace ecam
