// A server as the server and report settings dialogs read it late bound:
// what it is, its janitor policy, its exclusion rules (a real rule set of
// the control library), its default replica path, its disk-cache free
// space, its report configuration and its mail sender. Every write is
// recorded in `calls`; a write named in `failing` reports an RPC error
// as the control library does and stores nothing.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QWidget>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "ax/axruleset.h"
#include "console/holdfast.h"

// Readable failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Lives in the global namespace so that argument-dependent lookup finds it for Qt's types. A list
// of `a` and `b c` prints as [a|b c], which keeps entries with spaces apart.
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(u'|').toStdString() << ']'; }

namespace fakeprops {

// A window drawn for review when KR_PNG_DIR names a folder.
inline void png(QWidget* window, const QString& name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + name + QStringLiteral(".png"));
}

// The one state behind the objects below: Server and Policy hold it by reference, so it must
// outlive them, while JobParams, ReportConfig and Smtp carry detached copies.
struct Stored {
    QString host = QStringLiteral("kra.example.net"), address = QStringLiteral("10.0.0.7");
    QString os = QStringLiteral("Linux 6.1"), version = QStringLiteral("2.2.1 Build 1545");
    bool connected = true;
    bool janitor = true;
    int days = 30;
    std::vector<std::pair<QString, int>> rules;  // path, flags
    QString prefix = QStringLiteral("C:\\replicas");
    int cacheFree = 100;
    int flags = 0, maxSize = 0, runTime = 0;
    QString path, to;
    QString smtpHost, smtpFrom;
    QStringList calls;
    QSet<QString> failing;

    // False (and an RPC error) when the write is to fail.
    bool write(const QString& call) {
        // Recorded before the check, so a refused write also shows in `calls`.
        calls << call;
        // The key is the text before the first space: `CacheFree 50` fails when `failing` holds
        // `CacheFree`, whatever the value.
        if (!failing.contains(call.section(u' ', 0, 0))) return true;
        Holdfast::RPCErrorSeen = true;
        return false;
    }
};

class JobParams : public QObject {
    Q_OBJECT
    Q_PROPERTY(int DaysToKeepStatus MEMBER days)
public:
    int days = 0;
};

// The days travel in steps: JobParams hands out a copy, assigning it back changes days_, and
// Modify writes that to the shared state. Going from 30 to 45 leaves s_.days at 30 until Modify
// succeeds.
class Policy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* JobParams READ JobParams WRITE setJobParams)
public:
    explicit Policy(Stored& s) : s_(s), days_(s.days) {}
    QObject* JobParams() const {
        // The member function hides the class of the same name, hence the qualified type. The
        // caller owns the result.
        auto* p = new fakeprops::JobParams;
        p->days = days_;
        return p;
    }
    void setJobParams(QObject* params) { days_ = params->property("DaysToKeepStatus").toInt(); }
    Q_INVOKABLE bool Modify() {
        // On failure days_ keeps the new value, so Modify can be tried again on the same object.
        if (!s_.write(QStringLiteral("Modify %1").arg(days_))) return false;
        s_.days = days_;
        return true;
    }

private:
    Stored& s_;
    int days_;
};

class ReportConfig : public QObject {
    Q_OBJECT
    Q_PROPERTY(int Flags MEMBER flags)
    Q_PROPERTY(int MaxFileSize MEMBER maxSize)
    Q_PROPERTY(QString Pathname MEMBER path)
    Q_PROPERTY(int RunTime MEMBER runTime)
    Q_PROPERTY(QString ToList MEMBER to)
public:
    int flags = 0, maxSize = 0, runTime = 0;
    QString path, to;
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
    Q_PROPERTY(QString IPAddress READ IPAddress)
    Q_PROPERTY(QString OSVersion READ OSVersion)
    Q_PROPERTY(QString VersionString READ VersionString)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(QObject* Janitor READ Janitor)
    Q_PROPERTY(QObject* Exclusions READ Exclusions WRITE setExclusions)
    Q_PROPERTY(QString DriveMappingPrefix READ DriveMappingPrefix WRITE setDriveMappingPrefix)
    Q_PROPERTY(int CacheFree READ CacheFree WRITE setCacheFree)
    Q_PROPERTY(QObject* ReportConfig READ ReportConfig WRITE setReportConfig)
    Q_PROPERTY(QObject* SMTPConfig READ SMTPConfig WRITE setSMTPConfig)
    Q_PROPERTY(int DatasetRecoveryState READ DatasetRecoveryState)
public:
    explicit Server(Stored& s) : s_(s) {}
    QString Name() const { return QStringLiteral("kra"); }
    QString HostName() const { return s_.host; }
    QString IPAddress() const { return s_.address; }
    QString OSVersion() const { return s_.os; }
    QString VersionString() const { return s_.version; }
    bool IsConnected() const { return s_.connected; }
    int DatasetRecoveryState() const { return 1; }
    // Null stands for a server without a janitor policy. Otherwise each read starts a new Policy
    // from the stored days, so an assignment not followed by Modify is lost with its object.
    QObject* Janitor() const { return s_.janitor ? new Policy(s_) : nullptr; }
    // Builds a separate rule set on each read; changes to it reach the server when it is assigned
    // back.
    QObject* Exclusions() const {
        auto* set = new CAxRuleset;
        for (const auto& [path, flags] : s_.rules) set->AddRule(path, flags);
        return set;
    }
    void setExclusions(QObject* rules) {
        std::vector<std::pair<QString, int>> got;
        QStringList shown;
        // A null rule set counts as an empty one, so assigning it clears the rules if the write
        // succeeds.
        const int count = rules ? rules->property("Count").toInt() : 0;
        for (int i = 0; i < count; ++i) {
            QObject* item = nullptr;
            QMetaObject::invokeMethod(rules, "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, i));
            // Item's result is owned here and deleted at the end of each pass, so the path and
            // flags are copied out first.
            const std::unique_ptr<QObject> rule(item);
            got.emplace_back(rule->property("Path").toString(), rule->property("Flags").toInt());
            shown << QStringLiteral("%1:%2").arg(got.back().first).arg(got.back().second);
        }
        // The whole list is one write: rules C:\a with flags 1 and C:\b with flags 2 are recorded
        // as `Exclusions C:\a:1|C:\b:2`, and a refused write leaves the old rules in place.
        if (s_.write(QStringLiteral("Exclusions ") + shown.join(u'|'))) s_.rules = got;
    }
    QString DriveMappingPrefix() const { return s_.prefix; }
    void setDriveMappingPrefix(const QString& prefix) {
        if (s_.write(QStringLiteral("DriveMappingPrefix ") + prefix)) s_.prefix = prefix;
    }
    int CacheFree() const { return s_.cacheFree; }
    void setCacheFree(int megabytes) {
        if (s_.write(QStringLiteral("CacheFree %1").arg(megabytes))) s_.cacheFree = megabytes;
    }
    QObject* ReportConfig() const {
        auto* c = new fakeprops::ReportConfig;
        c->flags = s_.flags, c->maxSize = s_.maxSize, c->runTime = s_.runTime, c->path = s_.path, c->to = s_.to;
        return c;
    }
    void setReportConfig(QObject* config) {
        auto* c = qobject_cast<fakeprops::ReportConfig*>(config);
        // An object of another class is ignored without a record, since the cast is tested before
        // write. Path and recipients go in through one arg call, so a `%5` inside the path is not
        // taken for the next placeholder.
        if (!c || !s_.write(QStringLiteral("ReportConfig flags %1 maxsize %2 runtime %3 path [%4] to [%5]")
                                .arg(c->flags)
                                .arg(c->maxSize)
                                .arg(c->runTime)
                                .arg(c->path, c->to)))
            return;
        s_.flags = c->flags, s_.maxSize = c->maxSize, s_.runTime = c->runTime, s_.path = c->path, s_.to = c->to;
    }
    QObject* SMTPConfig() const {
        auto* smtp = new Smtp;
        smtp->host = s_.smtpHost;
        smtp->from = s_.smtpFrom;
        return smtp;
    }
    void setSMTPConfig(QObject* config) {
        // The record shows the host name alone, though the sender is stored too. The config must
        // not be null.
        if (!s_.write(QStringLiteral("SMTPConfig ") + config->property("HostName").toString())) return;
        s_.smtpHost = config->property("HostName").toString();
        s_.smtpFrom = config->property("FromName").toString();
    }
    Q_INVOKABLE void RunReport(int flags, const QString& info) {
        // Appended directly, not through write(), so `failing` has no effect on running or
        // cancelling a report.
        s_.calls << QStringLiteral("RunReport %1 [%2]").arg(flags).arg(info);
    }
    Q_INVOKABLE void CancelReport() { s_.calls << QStringLiteral("CancelReport"); }

private:
    Stored& s_;
};

}  // namespace fakeprops
