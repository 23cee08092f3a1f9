// AxJob: one job of a server over its own copy of the library's job, and
// the display texts that the job, status and policy lists show for jobs
// and status records.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "ob/objob.h"

class CAxJob : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxJob")
    Q_PROPERTY(QString Name READ Name WRITE setName)
    Q_PROPERTY(QObject* Destination READ Destination)
    Q_PROPERTY(QObject* Source READ Source)
    Q_PROPERTY(QObject* Contact READ Contact)
    Q_PROPERTY(double Started READ Started)
    Q_PROPERTY(QString MainStatus READ MainStatus)
    Q_PROPERTY(int JobID READ JobID)
    Q_PROPERTY(short Type READ Type)
    Q_PROPERTY(short State READ State)
    Q_PROPERTY(QString TypeName READ TypeName)
    Q_PROPERTY(QString StateName READ StateName)
    Q_PROPERTY(QObject* JobParams READ JobParams)
public:
    // Usages: an active job (5, the default) or one of the history (6).
    static constexpr short kActive = 5, kHistoric = 6;

    // A copy of `job`, or an empty job.
    explicit CAxJob(const CObJob* job = nullptr, short usage = kActive);

    void setOwnerList(QObject* list) { owner_ = list; }
    QObject* ownerList() const { return owner_.data(); }
    void setUsage(short usage) { usage_ = usage; }
    short usage() const { return usage_; }
    CObJob& job() { return job_; }

    QString Name() const;
    void setName(const QString&) {}
    QObject* Destination() const;
    QObject* Source() const;
    QObject* Contact() const;
    double Started() const;
    QString MainStatus();
    int JobID() const;
    short Type() const;
    short State();
    QString TypeName() const;
    QString StateName();
    QObject* JobParams() const;
    Q_INVOKABLE void CancelJob();
    Q_INVOKABLE void Commit();
    Q_INVOKABLE bool IsSameJob(QObject* Job);

    // ---- display texts ----
    static QString JobTypeText(const KRpsJobParamsStruct& params);
    // Empty for a job of type 0; the state as `State` reads it otherwise.
    static QString JobStateText(CAxJob& job);
    static QString StatusText(const CObKRStatus& status, bool detail);
    // Usage 6: the state text; usage 5: state text, " - ", the main
    // status's text (empty when the main status cannot be read).
    static QString JobStatusLine(CAxJob& job, bool detail);

private:
    QPointer<QObject> owner_;
    CObJob job_;
    short usage_ = kActive;
};
