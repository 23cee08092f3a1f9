// Process-wide state every control and object of the library shares: the
// current system control (events of the bridge and RPCError go to it) and
// the console's command line, which the controls search for their
// switches. Library threads read both, so both are guarded.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class CObServerIterator;
class CObPlatformPair;

namespace ax {

// The system control that ran Init last; null when there is none.
QObject* axCurrentSystemControl();
void axSetCurrentSystemControl(QObject* control);
// Clears the current system control only when it is `control`.
void axClearCurrentSystemControl(QObject* control);

// Queues `call` to run on the current system control's thread with that
// control; false (and `call` dropped) when there is none. A call still
// queued when the control goes is dropped with it.
bool axPostToSystemControl(std::function<void(QObject*)> call);

// The lower-case copy of the last Command written.
QString axCommandLine();
void axSetCommandLine(const QString& lowerCase);
// True when the command line holds `lowerCaseSwitch` ("-demo", ...).
bool axSwitch(const char* lowerCaseSwitch);

// The error convention of the automation objects: the code goes into the
// owning list control's LastError (when there is one), the message into a
// message box and the RPCError event of the current system control.
void axReportError(QObject* ownerList, int32_t code, const QString& message);

// The process's server iterator once the application object made it (the
// first ConnectAll); null before. The lists enumerate its servers.
CObServerIterator* axServerIterator();
void axSetServerIterator(CObServerIterator* iterator);

// The event bridge's pair-changed callback, which the servers list gives
// to every server it shows; null until the system control installs it.
using AxPairChanged = void (*)(uintptr_t context, CObPlatformPair* pair);
AxPairChanged axPairChangedCallback();
void axSetPairChangedCallback(AxPairChanged callback);

// The window thread's one remote call at a time, between the system
// control's BeforeRPC and AfterRPC: axCallBegin is false (and changes
// nothing) while a call is in progress already. Controls that would need
// a second call ask axCallInProgress and refuse.
bool axCallBegin();
void axCallEnd();
bool axCallInProgress();

} // namespace ax
