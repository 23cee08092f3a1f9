// The console's alert objects: one alert of a server's log with its job,
// a server's alert routing and one item of it, and the mail-server
// settings. The routing and its items belong to the server object; an
// alert and the mail settings keep copies of their own.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>
#include <vector>

#include "ob/obalert.h"
#include "service/cs/csrecords.h"

class CObServer;

class CAxAlert : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxAlert")
    Q_PROPERTY(QObject* Job READ Job)
    Q_PROPERTY(int Key READ Key)
    Q_PROPERTY(int RecID READ RecID)
    Q_PROPERTY(int Code READ Code)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QString Source READ Source)
    Q_PROPERTY(QString Time READ Time)
    Q_PROPERTY(QString Severity READ Severity)
public:
    // An empty alert (dynamic creation).
    CAxAlert() = default;
    // A copy of a list row's alert from `server`; the job is read afresh
    // from the server, a failure reported to `ownerList` and the copied
    // job kept.
    CAxAlert(const CObAlert& alert, CObServer* server, QObject* ownerList = nullptr);

    const CObJob& job() const { return alert_.m_Job; }

    // Not yet: the job object comes with the job objects of the library.
    QObject* Job() const;
    int Key() const;
    int RecID() const { return int(alert_.m_Key); }
    int Code() const { return int(alert_.m_Status.GetStatusCode()); }
    QString Status() const;
    QString Source() const;
    QString Time() const;
    QString Severity() const;
    Q_INVOKABLE void Delete();

private:
    QPointer<QObject> owner_;
    CObAlert alert_;
    CObServer* server_ = nullptr;
};

class CAxAlertConfiguration : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxAlertConfiguration")
    Q_PROPERTY(int PossibleRedirections READ PossibleRedirections)
    Q_PROPERTY(QString MAPIProfile READ MAPIProfile WRITE setMAPIProfile)
    Q_PROPERTY(int AlertItemCount READ AlertItemCount)
    Q_PROPERTY(QString MAPIUser READ MAPIUser)
    Q_PROPERTY(QString MAPIDomain READ MAPIDomain)
public:
    explicit CAxAlertConfiguration(CObAlertConfiguration* routing = nullptr) : routing_(routing) {}
    CObAlertConfiguration* routing() const { return routing_; }

    int PossibleRedirections();
    QString MAPIProfile();
    void setMAPIProfile(const QString& profile);
    int AlertItemCount();
    QString MAPIUser();
    QString MAPIDomain();
    Q_INVOKABLE QString PossibleMAPIProfiles();
    Q_INVOKABLE void CopyFrom(QObject* Other);
    Q_INVOKABLE void Save();
    Q_INVOKABLE void Forget();
    Q_INVOKABLE void SetMAPIUserCredentials(const QString& User, const QString& Domain, const QString& Password);
    Q_INVOKABLE QObject* AlertItem(int Index);

    // The profiles as PossibleMAPIProfiles gives them; `current` is the
    // index of the current one, negative when there is none.
    static QString ProfilesText(const std::vector<std::u16string>& profiles, int current);

private:
    CObAlertConfiguration* routing_;
};

class CAxAlertItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxAlertItem")
    Q_PROPERTY(QString Description READ Description)
    Q_PROPERTY(int Redirections READ Redirections WRITE setRedirections)
    Q_PROPERTY(QString MAPISendNames READ MAPISendNames WRITE setMAPISendNames)
    Q_PROPERTY(QString NetSendNames READ NetSendNames WRITE setNetSendNames)
    Q_PROPERTY(bool Changed READ Changed)
    Q_PROPERTY(int ID READ ID)
public:
    explicit CAxAlertItem(CObAlertItem* item = nullptr) : item_(item) {}

    QString Description() const;
    int Redirections() const;
    void setRedirections(int mask);
    QString MAPISendNames() const;
    void setMAPISendNames(const QString& names);
    QString NetSendNames() const;
    void setNetSendNames(const QString& names);
    bool Changed() const;
    int ID() const;

private:
    CObAlertItem* item_;
};

class CAxSMTPConfig : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxSMTPConfig")
    Q_PROPERTY(QString HostName READ HostName WRITE setHostName)
    Q_PROPERTY(QString FromName READ FromName WRITE setFromName)
public:
    // Both names empty (dynamic creation), or a copy of `record`.
    explicit CAxSMTPConfig(const KRtiSMTPSettingsStruct* record = nullptr);
    // What the server object writes back.
    const KRtiSMTPSettingsStruct& record() const { return record_; }

    QString HostName() const;
    void setHostName(const QString& name);
    QString FromName() const;
    void setFromName(const QString& name);

private:
    KRtiSMTPSettingsStruct record_{};
};
