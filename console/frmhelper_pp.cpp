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
    const bool timerWasOn = shell && shell->tmrTimer->isActive();
    if (timerWasOn) shell->tmrTimer->stop();
    const QString name = target ? target->property("Name").toString() : QString();
    QElapsedTimer since;
    since.start();
    int16_t found = -1;
    // Ticks keep the loop below from sleeping past the limit.
    QTimer tick;
    tick.start(50);
    while (since.elapsed() < WaitLimitMs) {
        WaitKey = QStringLiteral("pp;") + name;
        Holdfast::LogMsg(QStringLiteral("Waiting for ") + WaitKey);
        QEventLoop loop;
        while (!WaitKey.isEmpty() && since.elapsed() < WaitLimitMs) loop.processEvents(QEventLoop::WaitForMoreEvents);
        Holdfast::LogMsg(QStringLiteral("Waited for .... ") + WaitKey);
        HelperLists().SetPairContext(target);
        if (lookup) {
            found = FindPP(hostName);
            if (found >= 0) break;
        }
    }
    WaitKey.clear();
    if (timerWasOn && frmShell::Instance() == shell) shell->tmrTimer->start();
    Holdfast::ShowBusy(false);
    return found;
}
