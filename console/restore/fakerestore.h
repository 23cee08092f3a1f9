// Storage servers as the restore windows read them, late bound: their
// catalogs of systems and volumes, their Registry copies, and the
// version scans and jobs they are asked for, recorded as text lines.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>

#include <map>
#include <vector>

#include "console/helperlists.h"

namespace fakerestore {

// One catalog entry. FakeServer::system finds it by an exact, case-sensitive match on fullName;
// shortName is only handed out, never searched.
struct System {
    QString fullName, shortName;
    QString volumes;  // "C:D:"
    bool registry = false;
};
// One listed server. Lookups by name ignore case, while GetServerByName compares fullName exactly,
// so the two keys are not interchangeable.
struct Server {
    QString name;
    QString fullName;
    bool connected = true;
    bool discovered = true;
    int recovery = 1;
    std::vector<System> catalog;
};

// The state shared by every FakeServer and by Lists. They hold a reference to it, so it must
// outlive them, and a change made here shows at their next read.
struct World {
    std::vector<Server> servers;
    // Servers the client library finds by full name that the console's
    // list does not hold: full name, name.
    std::map<QString, QString> outside;
    // Grows in call order. Connect, VersionScan, VersionScanCancel and RunJob append one line
    // each; the lookups leave no trace.
    QStringList calls;
    // Returns the first match, or null. The pointer leads into the vector, so it must not be kept
    // across an insertion or removal in servers.
    Server* server(const QString& name) {
        for (Server& s : servers)
            if (s.name.compare(name, Qt::CaseInsensitive) == 0) return &s;
        return nullptr;
    }
};

// Reads the rules late bound, through Count and Item. Two rules with paths C:\a and D:\b and flags
// 1 and 2 give "[C:\a 1, D:\b 2]"; an empty list gives "[]" and a null object "(none)".
inline QString rulesText(QObject* rules) {
    if (!rules) return QStringLiteral("(none)");
    QStringList out;
    const int count = rules->property("Count").toInt();
    for (int i = 0; i < count; ++i) {
        QObject* rule = nullptr;
        QMetaObject::invokeMethod(rules, "Item", Q_RETURN_ARG(QObject*, rule), Q_ARG(int, i));
        if (!rule) continue;
        out << rule->property("Path").toString() + u' ' + QString::number(rule->property("Flags").toInt());
        // Item hands each rule over to the caller, so it is freed here once its text is taken.
        delete rule;
    }
    return u'[' + out.join(QStringLiteral(", ")) + u']';
}

// Holds just the world and a name, and looks the server up again on each read. Callers may reach
// members by string through the meta-object, so a renamed property or changed argument type fails
// at run time, not at compile time. A name the world does not list gives empty texts, false flags,
// a count of 0 and recovery state 1.
class FakeServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(QString FullName READ FullName)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(bool IsDiscovered READ IsDiscovered)
    Q_PROPERTY(bool HasTriedToConnect READ HasTriedToConnect)
    Q_PROPERTY(int DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(int CatalogServerCount READ CatalogServerCount)
public:
    FakeServer(World& world, QString name) : world_(world), name_(std::move(name)) {}
    QString Name() const { return name_; }
    QString FullName() const { return data() ? data()->fullName : QString(); }
    bool IsConnected() const { return data() && data()->connected; }
    bool IsDiscovered() const { return data() && data()->discovered; }
    bool HasTriedToConnect() const { return false; }
    int DatasetRecoveryState() const { return data() ? data()->recovery : 1; }
    int CatalogServerCount() const { return data() ? int(data()->catalog.size()) : 0; }
    // Only records the request. The connected flag stays as the world has it, so IsConnected reads
    // the same afterwards.
    Q_INVOKABLE void Connect() { world_.calls << QStringLiteral("Connect ") + name_; }
    Q_INVOKABLE void CatalogServer(int index, QString* fullName, QString* shortName) {
        // For an unlisted server or an index outside the catalog both outputs keep what the caller
        // put in them.
        if (!data() || index < 0 || size_t(index) >= data()->catalog.size()) return;
        *fullName = data()->catalog[size_t(index)].fullName;
        *shortName = data()->catalog[size_t(index)].shortName;
    }
    Q_INVOKABLE bool GotCatalogOf(const QString& fullName) { return system(fullName) != nullptr; }
    Q_INVOKABLE bool GotRegistryOf(const QString& fullName) {
        const System* s = system(fullName);
        return s && s->registry;
    }
    Q_INVOKABLE QString CatalogVolumesOf(const QString& fullName) {
        const System* s = system(fullName);
        return s ? s->volumes : QString();
    }
    // Starts nothing and returns at once. Times are written with six decimals, so 45000.5 is
    // logged as 45000.500000 and lines compare as plain text.
    Q_INVOKABLE void VersionScan(bool registry, const QString& server, QObject* rules, double starting, double ending, int minsBetween,
                                 bool deleted) {
        world_.calls << QStringLiteral("VersionScan %1 registry=%2 server=%3 rules=%4 start=%5 end=%6 mins=%7 deleted=%8")
                            .arg(name_)
                            .arg(registry ? "true" : "false")
                            .arg(server, rulesText(rules))
                            .arg(starting, 0, 'f', 6)
                            .arg(ending, 0, 'f', 6)
                            .arg(minsBetween)
                            .arg(deleted ? "true" : "false");
    }
    Q_INVOKABLE void VersionScanCancel() { world_.calls << QStringLiteral("VersionScanCancel ") + name_; }
    // A null server or null rules is logged as "(none)", but params is read directly and must be
    // an object.
    Q_INVOKABLE void RunJob(const QString& name, QObject* server, QObject* params, QObject* rules) {
        world_.calls << QStringLiteral("RunJob %1 \"%2\" to=%3 type=%4 flags=%5 view=%6 original=%7 redirect=%8 net=%9/%10 rules=%11")
                            .arg(name_, name, server ? server->property("Name").toString() : QStringLiteral("(none)"))
                            .arg(params->property("jobType").toInt())
                            .arg(params->property("Flags").toInt())
                            .arg(params->property("ViewTime").toDouble(), 0, 'f', 6)
                            .arg(params->property("OriginalServer").toString(), params->property("RedirectionPath").toString())
                            .arg(params->property("NetPercent").toInt())
                            .arg(params->property("NetCapacity").toInt())
                            .arg(rulesText(rules));
    }
    // Searches the listed servers first, then the outside map. The result is a new object without
    // a parent, which the caller must delete. One found through outside reads as disconnected with
    // an empty FullName, unless its name is also listed.
    Q_INVOKABLE QObject* GetServerByName(const QString& fullName) {
        for (const Server& s : world_.servers)
            if (s.fullName == fullName) return new FakeServer(world_, s.name);
        const auto other = world_.outside.find(fullName);
        return other == world_.outside.end() ? nullptr : new FakeServer(world_, other->second);
    }

private:
    const Server* data() const { return world_.server(name_); }
    const System* system(const QString& fullName) const {
        if (!data()) return nullptr;
        for (const System& s : data()->catalog)
            if (s.fullName == fullName) return &s;
        return nullptr;
    }
    World& world_;
    QString name_;
};

// Serves the world's servers in vector order, so an index from FindServer fits Server as long as
// the vector is unchanged.
class Lists : public CHelperLists {
public:
    explicit Lists(World& world) : world_(world) {}
    int ServerCount() override { return int(world_.servers.size()); }
    int FindServer(const QString& name) override {
        for (size_t i = 0; i < world_.servers.size(); ++i)
            if (world_.servers[i].name.compare(name, Qt::CaseInsensitive) == 0) return int(i);
        return -1;
    }
    // Makes a new wrapper per call, owned by the caller. The -1 of a failed FindServer gives null
    // here.
    QObject* Server(int index) override {
        return index >= 0 && size_t(index) < world_.servers.size() ? new FakeServer(world_, world_.servers[size_t(index)].name)
                                                                     : nullptr;
    }

private:
    World& world_;
};

}  // namespace fakerestore
