// Servers with an alert routing and mail sender settings, read late bound
// as the console's windows read the control library's objects. Each
// server keeps what it has stored and the console's working copy, so
// Save, Forget and CopyFrom behave as the client library's one
// configuration object per server does.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <map>
#include <vector>

#include "console/helperlists.h"
#include "console/holdfast.h"

namespace fakealerts {

struct Kind {
    QString description;
    int routes = 1;
    QString mail, netsend;
    bool operator==(const Kind&) const = default;
};

// One server's state, shared by the short-lived objects made to read it: edits go to `working`,
// and `stored` changes on Save or CopyFrom.
struct Routing {
    int possible = 0xF;
    std::vector<Kind> stored;   // on the server
    std::vector<Kind> working;  // in the console
    bool loaded = false;
    int failItemAt = -1;  // AlertItem from this index fails
    bool failSave = false;
    QString host, from;   // mail sender settings
    bool failSmtpRead = false;
    bool connected = true;
    std::vector<Kind>& items() {
        // Copies `stored` on the first use after construction or Forget; later calls return the
        // same edited list. With two stored kinds, an edit to kind 0 changes `working[0]` and
        // leaves `stored[0]` as it was.
        if (!loaded) working = stored, loaded = true;
        return working;
    }
};

struct World {
    // Entries are looked up with operator[], so an unknown name gains a default Routing:
    // connected, with no alert kinds. A map keeps its elements in place as others are added, so
    // the reference inside an Item stays valid.
    std::map<QString, Routing> servers;
    QStringList names;  // the hidden server list, in order
    QStringList calls;
};

class Item : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Description READ Description)
    Q_PROPERTY(int Redirections READ Redirections WRITE setRedirections)
    Q_PROPERTY(QString MAPISendNames READ MAPISendNames WRITE setMAPISendNames)
    Q_PROPERTY(QString NetSendNames READ NetSendNames WRITE setNetSendNames)
public:
    Item(Routing& r, int i) : r_(r), i_(size_t(i)) {}
    QString Description() const { return k().description; }
    int Redirections() const { return k().routes; }
    void setRedirections(int v) { k().routes = v; }
    QString MAPISendNames() const { return k().mail; }
    void setMAPISendNames(const QString& v) { k().mail = v; }
    QString NetSendNames() const { return k().netsend; }
    void setNetSendNames(const QString& v) { k().netsend = v; }

private:
    // Looks the kind up again on each access, so an Item made before Forget reads the reloaded
    // list after it. The index is not checked here; AlertItem checks it before making the Item.
    Kind& k() const { return r_.items()[i_]; }
    Routing& r_;
    size_t i_;
};

class Configuration : public QObject {
    Q_OBJECT
    Q_PROPERTY(int PossibleRedirections READ PossibleRedirections)
    Q_PROPERTY(int AlertItemCount READ AlertItemCount)
public:
    Configuration(World& w, QString name) : w_(w), name_(std::move(name)) {}
    Routing& routing() const { return w_.servers[name_]; }
    int PossibleRedirections() const { return routing().possible; }
    int AlertItemCount() const { return int(routing().items().size()); }
    Q_INVOKABLE QObject* AlertItem(int index) {
        // With failItemAt 2, indexes 0 and 1 are served, and 2 and up return null with the error
        // flag set. A plain out of range index returns null without the flag, so callers can tell
        // the two apart.
        if (routing().failItemAt >= 0 && index >= routing().failItemAt) {
            Holdfast::RPCErrorSeen = true;
            return nullptr;
        }
        return index >= 0 && index < AlertItemCount() ? new Item(routing(), index) : nullptr;
    }
    // Takes the source's working list, unsaved edits included, and puts it in both copies here, so
    // a later Forget does not undo it. The call is recorded before the type check, so a null or
    // foreign object still shows up, with an empty source name.
    Q_INVOKABLE void CopyFrom(QObject* other) {
        auto* from = qobject_cast<Configuration*>(other);
        w_.calls << QStringLiteral("CopyFrom %1 %2").arg(name_, from ? from->name_ : QString());
        if (!from) return;
        routing().stored = from->routing().items();
        routing().working = routing().stored;
    }
    Q_INVOKABLE void Save() {
        w_.calls << QStringLiteral("Save ") + name_;
        if (routing().failSave) {
            Holdfast::RPCErrorSeen = true;
            return;
        }
        routing().stored = routing().items();
    }
    Q_INVOKABLE void Forget() {
        w_.calls << QStringLiteral("Forget ") + name_;
        // Clearing the flag is enough: the next items() call overwrites the old working list.
        routing().loaded = false;
    }

private:
    World& w_;
    QString name_;
};

class Smtp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString HostName MEMBER host)
    Q_PROPERTY(QString FromName MEMBER from)
public:
    QString host, from;
};

class Server : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(QString HostName READ HostName)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(int DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(QObject* AlertConfiguration READ AlertConfiguration)
    Q_PROPERTY(QObject* SMTPConfig READ SMTPConfig WRITE setSMTPConfig)
public:
    Server(World& w, QString name) : w_(w), name_(std::move(name)) {}
    QString Name() const { return name_; }
    QString HostName() const { return name_ + QStringLiteral(".example.net"); }
    bool IsConnected() const { return w_.servers[name_].connected; }
    int DatasetRecoveryState() const { return 1; }
    Q_INVOKABLE void Connect() { w_.calls << QStringLiteral("Connect ") + name_; }
    // Each read makes a new object that the caller must delete; edits survive it because they live
    // in the World.
    QObject* AlertConfiguration() const { return new Configuration(w_, name_); }
    QObject* SMTPConfig() const {
        const Routing& r = w_.servers[name_];
        // A failed read still returns an object, with empty fields, so the caller has to look at
        // RPCErrorSeen and not for null.
        if (r.failSmtpRead) {
            Holdfast::RPCErrorSeen = true;
            return new Smtp;
        }
        auto* s = new Smtp;
        s->host = r.host;
        s->from = r.from;
        return s;
    }
    void setSMTPConfig(QObject* config) {
        w_.calls << QStringLiteral("SMTPConfig %1 %2 %3")
                        .arg(name_, config->property("HostName").toString(), config->property("FromName").toString());
        w_.servers[name_].host = config->property("HostName").toString();
        w_.servers[name_].from = config->property("FromName").toString();
    }

private:
    World& w_;
    QString name_;
};

class Lists : public CHelperLists {
public:
    explicit Lists(World& w) : w_(w) {}
    int ServerCount() override { return int(w_.names.size()); }
    int FindServer(const QString& name) override { return int(w_.names.indexOf(name)); }
    QObject* Server(int index) override {
        // The type needs its namespace here because this method's own name hides it. FindServer
        // gives -1 for an unknown name, which this range test turns into null.
        return index >= 0 && index < w_.names.size() ? new fakealerts::Server(w_, w_.names[index]) : nullptr;
    }

private:
    World& w_;
};

}  // namespace fakealerts
