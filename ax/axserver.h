// AxServer: the console's handle on one server. It wraps a CObServer of
// the client object library (owned by the server iterator, never by this
// object) or, for a server known only by name, none.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class CObServer;

class CAxServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxServer")
public:
    explicit CAxServer(CObServer* server = nullptr, const QString& name = QString());
    ~CAxServer() override;

    CObServer* server() const { return server_; }
    const QString& name() const { return name_; }
    // The list control that made this object for one of its rows; its
    // LastError gets the code of a failed member.
    void setOwnerList(QObject* list) { owner_ = list; }
    QObject* ownerList() const { return owner_.data(); }

private:
    QString name_;
    QPointer<QObject> owner_;
    CObServer* server_ = nullptr;
};
