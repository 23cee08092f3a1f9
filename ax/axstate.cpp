/*
 * Keeps the state the library's controls share in file-local variables, behind one mutex for
 * everything but the call flag, which is atomic. Each getter copies its value out and drops the
 * lock before returning, so callers fire events and show boxes unlocked. The mutex is not
 * recursive: nothing that runs under it may call back into these functions.
 */
#include "axstate.h"

#include <QPointer>

#include <atomic>
#include <mutex>

#include "axdispatch.h"
#include "terminal/uiseam.h"

namespace ax {
namespace {
std::mutex stateLock;
QPointer<QObject> currentSys;
QString commandLine;
CObServerIterator* serverIterator = nullptr;
AxPairChanged pairChanged = nullptr;
std::atomic<bool> callInProgress{false};
} // namespace

QObject* axCurrentSystemControl() {
    std::lock_guard g(stateLock);
    return currentSys.data();
}

void axSetCurrentSystemControl(QObject* control) {
    std::lock_guard g(stateLock);
    currentSys = control;
}

void axClearCurrentSystemControl(QObject* control) {
    std::lock_guard g(stateLock);
    // With controls A and B, where B ran Init last, destroying A leaves B current.
    if (currentSys == control)
        currentSys = nullptr;
}

bool axPostToSystemControl(std::function<void(QObject*)> call) {
    // Posting under the lock: the control's destructor clears it under the
    // same lock first, so the control is alive while the call is queued.
    std::lock_guard g(stateLock);
    QObject* sys = currentSys.data();
    if (!sys)
        return false;
    // Queued even when the caller is already on the control's thread: run directly, `call` would
    // deadlock as soon as it used a function here.
    return QMetaObject::invokeMethod(sys, [sys, call = std::move(call)] { call(sys); }, Qt::QueuedConnection);
}

QString axCommandLine() {
    std::lock_guard g(stateLock);
    return commandLine;
}

void axSetCommandLine(const QString& lowerCase) {
    std::lock_guard g(stateLock);
    commandLine = lowerCase;
}

bool axSwitch(const char* lowerCaseSwitch) {
    std::lock_guard g(stateLock);
    return commandLine.contains(QLatin1String(lowerCaseSwitch));
}

void axReportError(QObject* ownerList, int32_t code, const QString& message) {
    // Stored before the box opens, because handlers can run while it shows and may read LastError.
    if (ownerList)
        ownerList->setProperty("LastError", int(code));
    UiSeam().MessageBox(nullptr, message, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok);
    if (QObject* sys = axCurrentSystemControl())
        axFire(sys, 16, {message});
}

CObServerIterator* axServerIterator() {
    std::lock_guard g(stateLock);
    return serverIterator;
}

void axSetServerIterator(CObServerIterator* iterator) {
    std::lock_guard g(stateLock);
    serverIterator = iterator;
}

AxPairChanged axPairChangedCallback() {
    std::lock_guard g(stateLock);
    return pairChanged;
}

void axSetPairChangedCallback(AxPairChanged callback) {
    std::lock_guard g(stateLock);
    pairChanged = callback;
}

// exchange returns the old value: the first caller gets false back and wins, a second gets true
// and is refused, the flag staying set.
bool axCallBegin() { return !callInProgress.exchange(true); }

// Clears without checking, so it is only for the caller whose axCallBegin returned true.
void axCallEnd() { callInProgress = false; }

bool axCallInProgress() { return callInProgress; }

} // namespace ax
