// One running copy of a windowed program per user session and display:
// the first start listens on a local socket in $XDG_RUNTIME_DIR named after
// the program; a second start finds it, asks the first to come forward and
// ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class CSingleInstance : public QObject {
    Q_OBJECT
public:
    // `forward` runs in the first instance when another start asks.
    explicit CSingleInstance(std::function<void()> forward);
    ~CSingleInstance() override;

    // True when this is the only instance (it now listens); false when
    // another one runs and was asked to come forward.
    bool Claim();
    // The socket's path for this program, user, session and display.
    static QString SocketPath();

private:
    std::function<void()> forward_;
    std::unique_ptr<QLocalServer> server_;
};
