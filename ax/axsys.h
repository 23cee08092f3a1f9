// AxSys, the console's root control: it connects the process to the
// servers, guards the window thread against a second remote call while
// one is in flight (BeforeRPC, AfterRPC), turns the client object
// library's callbacks into its events on the GUI thread (axbridge.h),
// keeps the console's settings in the profile and holds the command line
// every control searches for its switches.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

#include "service/cs/csrecords.h"

struct AxRules;

class CAxSys : public QWidget {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DAxSys")
    Q_CLASSINFO("AxEvents", "_DAxSysEvents")
    Q_PROPERTY(QString Command READ Command WRITE setCommand)
    Q_PROPERTY(int BuildNumber READ BuildNumber)
    Q_PROPERTY(QString VersionString READ VersionString)
    Q_PROPERTY(QString BuildString READ BuildString)
    Q_PROPERTY(QObject* JobParams READ JobParams)
    Q_PROPERTY(QObject* Ruleset READ Ruleset)
    Q_PROPERTY(QString RegisteredInfo READ RegisteredInfo)
    Q_PROPERTY(bool OkToExit READ OkToExit)
public:
    explicit CAxSys(QWidget* parent = nullptr);
    ~CAxSys() override;

    QString Command() const { return command_; }
    void setCommand(const QString& command);
    int BuildNumber() const { return 0; }
    QString VersionString() const;
    QString BuildString() const { return VersionString(); }
    // A new object over a copy of the control's job parameters (all zero).
    QObject* JobParams() const;
    // A new object over the control's one rule set: every object a read
    // hands out shares it.
    QObject* Ruleset() const;
    QString RegisteredInfo() const;
    bool OkToExit() const;

    Q_INVOKABLE bool ConnectAll(const QString& Servers);
    Q_INVOKABLE void Init();
    Q_INVOKABLE bool WideFont() const;
    Q_INVOKABLE void Attach(int hWnd);
    Q_INVOKABLE void Detach();
    Q_INVOKABLE bool AppIsRunning(bool IsVUR) const;
    Q_INVOKABLE int IntegerSetting(const QString& Entry) const;
    Q_INVOKABLE void setIntegerSetting(const QString& Entry, int value);
    Q_INVOKABLE QString StringSetting(const QString& Entry) const;
    Q_INVOKABLE void setStringSetting(const QString& Entry, const QString& value);

    // The window Attach wrapped; null when none.
    QWidget* attached() const { return attached_.data(); }
    // The names ConnectAll hands to the iterator for `servers`.
    static std::vector<std::u16string> SplitServers(const QString& servers);

signals:
    void BeforeRPC();
    void AfterRPC();
    void Changed(QObject* Server);
    void AuthRequired(QObject* Server);
    void PPairChanged(QObject* PPair);
    void LibrariesArePaused();
    void GotFiles(int numFiles);
    void GotVersion(double date);
    void GotReport(bool bDone);
    void GotSlotScanned(int NumScanned, int NumTotal);
    void GotRecoveryState(short State);
    void GotRestoreComplete(bool Success);
    void GotRestoreProgress(int TapeID, short Stage);
    void LibrariesAreResumed();
    void F1(bool Shifted);
    void RPCError(const QString& Message);
    void Progress(const QString& Msg, const QString& Flags, QString* Reply);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KRpsJobParamsStruct jobParams_{};
    std::shared_ptr<AxRules> rules_;
    QString command_;
    QPointer<QWidget> attached_;
};

// The system's time format (24-hour clock, leading zero), read once per
// process from the locale; the schedule control labels its times with it.
struct AxTimeFormat {
    bool hours24;
    bool leadingZero;
};
AxTimeFormat axTimeFormat();
