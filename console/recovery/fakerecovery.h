// A storage server as the console's recovery, catalog and configuration
// windows read it late bound: its recovery state and scan, the dataset
// copies it found on tape, its catalog's systems and volumes, and its
// configuration file calls. Every call is recorded in `calls`.
#pragma once

#include <QFileInfo>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "console/helperlists.h"

namespace fakerecovery {

struct Copy {
    int tape = 0;
    double time = 0;
};

struct Server : QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(int NumberOfLibraries READ NumberOfLibraries)
    Q_PROPERTY(short DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(int CatalogServerCount READ CatalogServerCount)
public:
    explicit Server(QString name) : name(std::move(name)) {}

    QString name;
    int libraries = 1;
    short state = 2;
    int scanned = 0, total = 0;
    bool scanEnded = false;
    int restoreTape = 0;
    short restoreStage = 0;
    std::vector<Copy> copies;   // what the server finds now
    std::vector<Copy> fetched;  // what index 0 fetched
    // Catalog: full name, normalized name, volume text.
    struct System {
        QString full, norm, volumes;
    };
    std::vector<System> systems;
    QString importResult;
    QStringList calls;
    // Runs after RunRecovery (the server's state moves on).
    std::function<void(Server&)> onRun;

    QString Name() const { return name; }
    int NumberOfLibraries() { return libraries; }
    short DatasetRecoveryState() {
        calls << QStringLiteral("DatasetRecoveryState");
        return state;
    }
    int CatalogServerCount() const { return int(systems.size()); }

    Q_INVOKABLE void MonitorRecovery(bool on) { calls << QStringLiteral("MonitorRecovery %1").arg(on); }
    Q_INVOKABLE void RunRecovery(short type, short enable) {
        calls << QStringLiteral("RunRecovery %1 %2").arg(type).arg(enable);
        if (onRun) onRun(*this);
    }
    Q_INVOKABLE void CancelRecovery() { calls << QStringLiteral("CancelRecovery"); }
    Q_INVOKABLE bool GetDataset(int index, int* tape, double* time) {
        calls << QStringLiteral("GetDataset %1").arg(index);
        if (index == 0) fetched = copies;
        if (index < 0 || size_t(index) >= fetched.size()) {
            fetched.clear();
            return false;
        }
        *tape = fetched[size_t(index)].tape;
        *time = fetched[size_t(index)].time;
        return true;
    }
    Q_INVOKABLE bool GetScanProgress(int* n, int* m) {
        *n = scanned;
        *m = total;
        return scanEnded;
    }
    Q_INVOKABLE void GetRestoreProgress(int* tape, short* stage) {
        *tape = restoreTape;
        *stage = restoreStage;
    }
    Q_INVOKABLE void RestoreSpecific(int tape, double time) {
        calls << QStringLiteral("RestoreSpecific %1 %2").arg(tape).arg(time, 0, 'f', 4);
    }
    Q_INVOKABLE void CatalogServer(int index, QString* full, QString* norm) {
        if (index < 0 || size_t(index) >= systems.size()) return;
        *full = systems[size_t(index)].full;
        *norm = systems[size_t(index)].norm;
    }
    Q_INVOKABLE QString CatalogVolumesOf(const QString& full) {
        calls << QStringLiteral("CatalogVolumesOf ") + full;
        for (const System& s : systems)
            if (s.full == full) return s.volumes;
        return {};
    }
    Q_INVOKABLE void CatalogDelete(const QString& entry) { calls << QStringLiteral("CatalogDelete ") + entry; }
    Q_INVOKABLE QString Export(const QString& file, const QString& flags) {
        calls << QStringLiteral("Export %1 [%2] %3").arg(file, flags, QFileInfo::exists(file) ? "kept" : "new");
        return {};
    }
    Q_INVOKABLE QString Import(const QString& file, const QString& flags) {
        calls << QStringLiteral("Import %1 %2 [%3]").arg(name, file, flags);
        return importResult;
    }
};

// The console's server list over fake servers, each handed out as a new
// object that speaks for the one kept here.
struct Handle : QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
public:
    explicit Handle(Server& s) : s_(s) {}
    QString Name() const { return s_.name; }
    Q_INVOKABLE QString Import(const QString& file, const QString& flags) { return s_.Import(file, flags); }

private:
    Server& s_;
};

struct Lists : CHelperLists {
    std::map<QString, fakerecovery::Server*> known;  // by lower-case name
    std::vector<fakerecovery::Server*> order;
    void add(fakerecovery::Server& s) {
        known[s.name.toLower()] = &s;
        order.push_back(&s);
    }
    int ServerCount() override { return int(order.size()); }
    int FindServer(const QString& name) override {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i]->name.compare(name, Qt::CaseInsensitive) == 0) return int(i);
        return -1;
    }
    QObject* Server(int index) override {
        return index >= 0 && size_t(index) < order.size() ? new Handle(*order[size_t(index)]) : nullptr;
    }
};

}  // namespace fakerecovery
