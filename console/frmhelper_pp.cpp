// The pair look-up and the wait for a pair that a server has just been
// asked to create or register: the root control's pair-change event ends
// each wait, the elapsed time (monotonic) bounds it.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>

#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"

// Searches the helper lists for a pair, waits for pair changes and removes a pair from either
// side. FindPP returns the index of the first pair whose source has the given host name, or -1; it
// stops before 32767 so that the index fits the return type. WaitForPP sets WaitKey and processes
// events until the key is emptied or the time is up, then reloads the pair list before any
// look-up. The two removal methods use that wait, without the look-up, around PPDelete, depending
// on the pair's State, which they read again after the call.
int16_t frmHelper::FindPP(const QString& hostName) {
    Holdfast::LogMsg(QStringLiteral("FindPP looking for ") + hostName);
    CHelperLists& lists = HelperLists();
    const int count = lists.PairCount();
    for (int i = 0; i < count && i < 32767; ++i) {
        std::unique_ptr<QObject> pair(lists.Pair(i));
        std::unique_ptr<QObject> source(pair ? pair->property("PS").value<QObject*>() : nullptr);
        const QString name = source ? source->property("HostName").toString() : QString();
        Holdfast::LogMsg(name);
        if (source && name == hostName) return int16_t(i);
    }
    return -1;
}

int16_t frmHelper::WaitForPP(QObject* target, const QString& hostName, bool lookup) {
    if (!Holdfast::ConsoleBusy) Holdfast::ClaimBusy();
    frmShell* shell = frmShell::Instance();
    // The shell's timer must not fire while events are processed below. Its state is remembered,
    // so a timer that was off stays off.
    const bool timerWasOn = shell && shell->tmrTimer->isActive();
    if (timerWasOn) shell->tmrTimer->stop();
    const QString name = target ? target->property("Name").toString() : QString();
    QElapsedTimer since;
    since.start();
    // Without the look-up one pair change ends the wait and the answer
    // is 0; with it, the waits go on until the pair is listed.
    int16_t found = lookup ? -1 : 0;
    // Ticks keep the loop below from sleeping past the limit.
    QTimer tick;
    // WaitForMoreEvents sleeps until something arrives. With a tick every 50 ms the limit is
    // checked again soon after it has passed, even when no pair event comes.
    tick.start(50);
    // The first round always runs. With the look-up, a change that did not bring the wanted pair
    // starts another round with the time that is left; the limit covers all rounds together.
    for (bool first = true; first || (found < 0 && since.elapsed() < WaitLimitMs); first = false) {
        WaitKey = QStringLiteral("pp;") + name;
        Holdfast::LogMsg(QStringLiteral("Waiting for ") + WaitKey);
        QEventLoop loop;
        while (!WaitKey.isEmpty() && since.elapsed() < WaitLimitMs) loop.processEvents(QEventLoop::WaitForMoreEvents);
        Holdfast::LogMsg(QStringLiteral("Waited for .... ") + WaitKey);
        // The list is loaded anew for the target, since FindPP would otherwise search the pairs as
        // they were before the wait.
        HelperLists().SetPairContext(target);
        if (lookup) found = FindPP(hostName);
    }
    // After a timeout the key is still set; emptying it leaves no wait pending.
    WaitKey.clear();
    // The shell may have been closed while events ran, so the old pointer is used only if it is
    // still the current instance.
    if (timerWasOn && frmShell::Instance() == shell) shell->tmrTimer->start();
    // Also ends a busy display that the caller had started; callers with more work switch it on
    // again.
    Holdfast::ShowBusy(false);
    return found;
}

namespace {

using Owned = std::unique_ptr<QObject>;

Owned side(const QObject* pair, const char* which) {
    return Owned(pair ? pair->property(which).value<QObject*>() : nullptr);
}

QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

void status(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

}  // namespace

void frmHelper::DeletePlatformPair(QObject* pair) {
    if (!pair) return;
    const Owned source = side(pair, "PS");
    const Owned target = side(pair, "TS");
    const QString crlf = QStringLiteral("\r\n");
    const QString text = QStringLiteral("Deleting this object will delete all policies for which ") + nameOf(source.get()) +
                         crlf + QStringLiteral("backs up information to ") + nameOf(target.get()) + crlf + crlf +
                         QStringLiteral("Are you sure you want to do this?");
    if (Holdfast::MsgBox(this, text, 308, QStringLiteral("Are You Sure?")) != Holdfast::kAnswerYes) return;
    // Runs before the connection test below, so the message reflects the target's state after the
    // attempt.
    DeletePairAsSource(pair);
    // A target the console does not know counts as not connected.
    if (!target || !target->property("IsConnected").toBool()) {
        Holdfast::MsgBox(this,
                         QStringLiteral("Unable to connect to ") + nameOf(target.get()) + u'.' + crlf + crlf +
                             QStringLiteral("If the Quillbank service on that system is restarted, its policies may still exist.") +
                             crlf + QStringLiteral("If so, you can delete them at that time."),
                         64);
    }
    RefreshView();
}

void frmHelper::DeletePairAsSource(QObject* pair) {
    QObject* server = Holdfast::CurrentServer.get();
    if (!server || !pair) return;
    const Owned target = side(pair, "TS");
    if (!target) return;
    status(QStringLiteral("Deleting target - source configuration"));
    QMetaObject::invokeMethod(server, "DSRemove", Q_ARG(QString, nameOf(target.get())));
    // PPDelete is skipped only when a connection was tried and is not up. A target never tried
    // still gets the call.
    if (!target->property("HasTriedToConnect").toBool() || target->property("IsConnected").toBool()) {
        // State 2 calls for a wait before PPDelete, state 3 for one after it. Both can happen in
        // one call, because State is read twice.
        if (pair->property("State").toInt() == 2) WaitForPP(target.get(), nameOf(server), false);
        QMetaObject::invokeMethod(target.get(), "PPDelete", Q_ARG(int, pair->property("ID").toInt()));
        Holdfast::ShowBusy(true);
        if (pair->property("State").toInt() == 3) WaitForPP(target.get(), nameOf(server), false);
    }
    status(QString());
}

// Mirror of DeletePairAsSource: DSRemove goes to the source and names the current server, while
// PPDelete goes to the current server itself.
void frmHelper::DeletePairAsTarget(QObject* pair) {
    QObject* server = Holdfast::CurrentServer.get();
    if (!server || !pair) return;
    const Owned source = side(pair, "PS");
    if (!source) return;
    status(QStringLiteral("Deleting source - target configuration"));
    QMetaObject::invokeMethod(source.get(), "DSRemove", Q_ARG(QString, nameOf(server)));
    if (pair->property("State").toInt() == 2) WaitForPP(server, nameOf(source.get()), false);
    // The wait above may have ended the busy display, so it is switched on again for PPDelete.
    Holdfast::ShowBusy(true);
    QMetaObject::invokeMethod(server, "PPDelete", Q_ARG(int, pair->property("ID").toInt()));
    if (pair->property("State").toInt() == 3) WaitForPP(server, nameOf(source.get()), false);
    status(QString());
}
