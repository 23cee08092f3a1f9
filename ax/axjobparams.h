// AxJobParams: one job-parameters record by value. Every member reads and
// writes the block of the record's present job type; a member that the
// type has not reads as its default and ignores a put.
#pragma once

#include <QObject>
#include <QString>

#include "service/cs/csrecords.h"

class CAxJobParams : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxJobParams")
    Q_PROPERTY(short jobType READ jobType WRITE setjobType)
    Q_PROPERTY(int Flags READ Flags WRITE setFlags)
    Q_PROPERTY(int interval READ interval WRITE setinterval)
    Q_PROPERTY(QString cmd READ cmd WRITE setcmd)
    Q_PROPERTY(int DaysToKeepStatus READ DaysToKeepStatus WRITE setDaysToKeepStatus)
    Q_PROPERTY(int destStore READ destStore WRITE setdestStore)
    Q_PROPERTY(int HoursBetweenCommit READ HoursBetweenCommit WRITE setHoursBetweenCommit)
    Q_PROPERTY(int XActionSetting READ XActionSetting WRITE setXActionSetting)
    Q_PROPERTY(int NetCapacity READ NetCapacity WRITE setNetCapacity)
    Q_PROPERTY(int NetPercent READ NetPercent WRITE setNetPercent)
    Q_PROPERTY(double ViewTime READ ViewTime WRITE setViewTime)
    Q_PROPERTY(QString RedirectionPath READ RedirectionPath WRITE setRedirectionPath)
    Q_PROPERTY(QString OriginalServer READ OriginalServer WRITE setOriginalServer)
    Q_PROPERTY(int RegFlags READ RegFlags WRITE setRegFlags)
public:
    // A copy of `record`, or the all-zero record.
    explicit CAxJobParams(const KRpsJobParamsStruct* record = nullptr);

    const KRpsJobParamsStruct& record() const { return record_; }

    short jobType() const;
    void setjobType(short type);
    int Flags() const;
    void setFlags(int v);
    int interval() const;
    void setinterval(int v);
    QString cmd() const;
    void setcmd(const QString& v);
    int DaysToKeepStatus() const;
    void setDaysToKeepStatus(int v);
    int destStore() const;
    void setdestStore(int v);
    int HoursBetweenCommit() const;
    void setHoursBetweenCommit(int v);
    int XActionSetting() const;
    void setXActionSetting(int v);
    int NetCapacity() const;
    void setNetCapacity(int v);
    int NetPercent() const;
    void setNetPercent(int v);
    double ViewTime() const;
    void setViewTime(double v);
    QString RedirectionPath() const;
    void setRedirectionPath(const QString& v);
    QString OriginalServer() const;
    void setOriginalServer(const QString& v);
    int RegFlags() const;
    void setRegFlags(int v);

private:
    KRpsJobParamsStruct record_{};
};

namespace ax {
// Dates exchanged with the console: -1.0 and 0.0 stand for the times -1
// and 0 (a time before 1970 reads as -1.0), any other date is local time.
double axDateOfTime(int64_t seconds);
int32_t axTimeOfDate(double date);
} // namespace ax
