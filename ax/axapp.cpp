#include "axapp.h"

#include <QCoreApplication>
#include <QThread>

#include "axstate.h"
#include "ob/obiter.h"
#include "terminal/appprofile.h"
#include "terminal/uiseam.h"

CAxApp::CAxApp()
    : profile_(std::make_unique<CAppProfile>(QString::fromLatin1(kRegistryKey), QString::fromLatin1(kAppName))) {}

CAxApp::~CAxApp() { ExitInstance(); }

bool CAxApp::InitInstance() {
    const QString settings = QString::fromLatin1(kSettings);
    if (!profile_->GetProfileString(settings, QStringLiteral("Version")).isEmpty())
        return true;
    return profile_->WriteProfileString(settings, QStringLiteral("Version"), QStringLiteral("2.0"));
}

int CAxApp::ExitInstance() {
    if (iterator_) {
        iterator_->RudelyDisconnect();
        iterator_->SetStateChangeCallback(nullptr, 0);
        ax::axSetServerIterator(nullptr);
        iterator_.reset();
    }
    return 0;
}

void CAxApp::EnsureIterator() {
    if (iterator_)
        return;
    // The library's own message ("Can't initialize CS") shows in the
    // program's message box, on the GUI thread whoever reports it.
    obMessageBoxHookSet([](const std::u16string& text) {
        const QString message = QString::fromStdU16String(text);
        QMetaObject::invokeMethod(
            qApp, [message] { UiSeam().MessageBox(nullptr, message); },
            QThread::currentThread() == qApp->thread() ? Qt::DirectConnection : Qt::QueuedConnection);
    });
    iterator_ = std::make_unique<CObServerIterator>();
    ax::axSetServerIterator(iterator_.get());
}

namespace {
// Constructed when the library loads; its profile entry is written then.
struct Loaded {
    CAxApp app;
    Loaded() { app.InitInstance(); }
};
Loaded& loaded() {
    static Loaded instance;
    return instance;
}
// Forces the construction at load time, not at the first use.
[[maybe_unused]] const bool kLoadedNow = (loaded(), true);
} // namespace

CAxApp& axApp() { return loaded().app; }
