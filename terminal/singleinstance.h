// One instance of a windowed program per user session and display: the
// first start listens on a local socket in $XDG_RUNTIME_DIR named after
// the program; a second start finds it, asks the first to come forward
// and ends. Another program may ask a running one to come forward too.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class CSingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` tells the programs apart (a title or a program name); `forward`
    // runs in the first instance when another start asks.
    CSingleInstance(QString name, std::function<void()> forward);
    ~CSingleInstance() override;

    // True when this is the only instance (it now listens); false when
    // another one runs and was asked to come forward.
    bool Claim();
    // True when an instance of `name` runs and was asked to come forward.
    static bool AskToComeForward(const QString& name);
    // The socket's path for this name, user, session and display.
    static QString SocketPath(const QString& name);

private:
    QString name_;
    std::function<void()> forward_;
    std::unique_ptr<QLocalServer> server_;
};
