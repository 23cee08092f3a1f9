// A server object the restore windows keep across events. One taken from
// the console's server list is looked up there again on every use: once
// the server has left the list it reads as nothing, never as an object
// whose server is gone.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "console/helperlists.h"

class CGuardedServer {
public:
    void reset() {
        obj_.reset();
        name_.clear();
        listed_ = false;
    }
    // A server of the console's list.
    void setListed(QObject* server) { set(server, true); }
    // A server found otherwise (by full name), not in the list.
    void setUnlisted(QObject* server) { set(server, false); }
    QObject* get() {
        if (obj_ && listed_ && HelperLists().FindServer(name_) < 0) reset();
        return obj_.get();
    }
    explicit operator bool() { return get() != nullptr; }
    QString Name() {
        QObject* server = get();
        return server ? server->property("Name").toString() : QString();
    }

private:
    void set(QObject* server, bool listed) {
        obj_.reset(server);
        name_ = server ? server->property("Name").toString() : QString();
        listed_ = listed;
    }
    std::unique_ptr<QObject> obj_;
    QString name_;
    bool listed_ = false;
};
