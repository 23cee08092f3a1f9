// SIGTERM and SIGINT turned into a call on the window thread, so that a
// windowed program ends as when a person closes its main window (its
// placement kept, its connections ended in order). The signal handler
// only writes a byte to a pipe; the call runs from the event loop.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CStopSignals {
public:
    // Installs the handlers; `onStop` runs once per delivered burst of
    // signals. Without a pipe the signals keep their default action.
    explicit CStopSignals(std::function<void()> onStop);
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

private:
    std::function<void()> onStop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
