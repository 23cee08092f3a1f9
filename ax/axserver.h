// AxServer: the console's handle on one server. It wraps a CObServer of
// the client object library (owned by the server iterator, never by this
// object) or, for a server known only by name, none. Members that fail
// remotely follow the error convention (axReportError) and return their
// default.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class CObServer;

namespace ax {
// A server's display name; empty for none.
QString axServerName(const CObServer* server);
} // namespace ax
class CObTapeAction;

class CAxServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxServer")
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(bool IsTS READ IsTS)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(int DSCount READ DSCount)
    Q_PROPERTY(QString VolumeList READ VolumeList)
    Q_PROPERTY(QObject* Exclusions READ Exclusions WRITE setExclusions)
    Q_PROPERTY(QString VersionString READ VersionString)
    Q_PROPERTY(int BuildNumber READ BuildNumber)
    Q_PROPERTY(bool ChecksumOK READ ChecksumOK)
    Q_PROPERTY(int AlertCount READ AlertCount)
    Q_PROPERTY(QString HostName READ HostName)
    Q_PROPERTY(QString IPAddress READ IPAddress)
    Q_PROPERTY(int PPCount READ PPCount)
    Q_PROPERTY(QString DestName READ DestName WRITE setDestName)
    Q_PROPERTY(QString FullName READ FullName)
    Q_PROPERTY(bool AnyUnmountedActiveTapes READ AnyUnmountedActiveTapes)
    Q_PROPERTY(bool IsDiscovered READ IsDiscovered)
public:
    explicit CAxServer(CObServer* server = nullptr, const QString& name = QString());
    ~CAxServer() override;

    CObServer* server() const { return server_; }
    const QString& name() const { return name_; }
    // The list control that made this object for one of its rows; its
    // LastError gets the code of a failed member.
    void setOwnerList(QObject* list) { owner_ = list; }
    QObject* ownerList() const { return owner_.data(); }

    QString Name() const;
    bool IsTS() const { return server_ == nullptr; }
    bool IsConnected() const;
    int DSCount();
    QString VolumeList();
    // A new rule set object over the server's exclusions as read now; a
    // put stores the rules of the rule set object given.
    QObject* Exclusions();
    void setExclusions(QObject* rules);
    QString VersionString();
    int BuildNumber() const { return 0; }
    bool ChecksumOK();
    int AlertCount();
    QString HostName();
    QString IPAddress();
    int PPCount();
    QString DestName() const;
    void setDestName(const QString& name);
    QString FullName() const;
    bool AnyUnmountedActiveTapes();
    bool IsDiscovered() const;

    Q_INVOKABLE void Connect();
    Q_INVOKABLE void Disconnect();
    Q_INVOKABLE void PPDelete(int ID);
    Q_INVOKABLE void TSLookup(int ID, QObject* TimeSchedule);
    Q_INVOKABLE void ALDelete(int ID);
    Q_INVOKABLE QObject* POLookup(int ID);
    // Creates a pair of `Source` on this server (its target) and hands out
    // the server's own copy of it.
    Q_INVOKABLE QObject* PPCreate(QObject* Source);
    Q_INVOKABLE QString LibraryName(int Index);
    Q_INVOKABLE QString PPMappingCheck(QObject* Source, const QString& mappings);
    Q_INVOKABLE bool DSExists(const QString& TSName);
    Q_INVOKABLE QObject* GetServerByName(const QString& FullName);
    // The configuration export file: Export writes this server and those
    // it reaches; Import reads them back and returns " name;" for every
    // server it visited.
    Q_INVOKABLE QString Import(const QString& Filename, const QString& Flags);
    Q_INVOKABLE QString Export(const QString& Filename, const QString& Flags);

    // Log-on answers (axserver_logon.cpp): the console fills in the
    // credentials record while the asking connection waits.
    void setAuthSupplied(bool supplied);
    bool AuthWaiting() const;
    QString AuthError() const;
    QString AuthUser() const;
    void setAuthUser(const QString& user);
    QString AuthDomain() const;
    void setAuthDomain(const QString& domain);
    void setAuthPassword(const QString& password);
    int AuthFlags() const;
    void setAuthFlags(int flags);
    bool IsProtocolBad() const;
    Q_INVOKABLE void AuthGo();

    // Scripts, destinations, jobs and settings (axserver_settings.cpp).
    Q_INVOKABLE QObject* CreateScript(const QString& Name, const QString& Command);
    Q_INVOKABLE bool DSAdd(const QString& Name);
    Q_INVOKABLE void DSRemove(const QString& Name);
    Q_INVOKABLE void RunJob(const QString& Name, QObject* Server, QObject* params, QObject* Ruleset);
    QObject* SystemJob();
    QObject* Janitor();
    Q_INVOKABLE int PolicyCount(int DestType);
    QObject* AlertConfiguration();
    QString DriveMappingPrefix();
    void setDriveMappingPrefix(const QString& prefix);
    QString OSVersion();
    QObject* RotationInfo();
    void setRotationInfo(QObject* info);
    QObject* SMTPConfig();
    void setSMTPConfig(QObject* config);
    int CacheFree();
    void setCacheFree(int megabytes);
    bool HasTriedToConnect();

    // Tape libraries (axserver_libraries.cpp).
    int NumberOfLibraries();
    int NumSlots();
    int NumEmptySlots();
    bool LibrariesHaveActionPending();
    bool LibrariesArePaused();
    Q_INVOKABLE void PauseLibraries();
    Q_INVOKABLE void ResumeLibraries();
    Q_INVOKABLE bool OpenLibraries();
    Q_INVOKABLE void CloseLibraries();
    bool RemoveOffsite();
    void setRemoveOffsite(bool remove);
    QString OffsiteTapeStatus();

    // Write-only members: the dispatch table refuses their get.
    bool authWriteOnly() const { return false; }
    QString authTextWriteOnly() const { return {}; }

    Q_PROPERTY(bool AuthSupplied READ authWriteOnly WRITE setAuthSupplied)
    Q_PROPERTY(bool AuthWaiting READ AuthWaiting)
    Q_PROPERTY(QString AuthError READ AuthError)
    Q_PROPERTY(QString AuthUser READ AuthUser WRITE setAuthUser)
    Q_PROPERTY(QString AuthDomain READ AuthDomain WRITE setAuthDomain)
    Q_PROPERTY(QString AuthPassword READ authTextWriteOnly WRITE setAuthPassword)
    Q_PROPERTY(int AuthFlags READ AuthFlags WRITE setAuthFlags)
    Q_PROPERTY(bool IsProtocolBad READ IsProtocolBad)
    Q_PROPERTY(QObject* SystemJob READ SystemJob)
    Q_PROPERTY(QObject* Janitor READ Janitor)
    Q_PROPERTY(QObject* AlertConfiguration READ AlertConfiguration)
    Q_PROPERTY(QString DriveMappingPrefix READ DriveMappingPrefix WRITE setDriveMappingPrefix)
    Q_PROPERTY(QString OSVersion READ OSVersion)
    Q_PROPERTY(QObject* RotationInfo READ RotationInfo WRITE setRotationInfo)
    Q_PROPERTY(QObject* SMTPConfig READ SMTPConfig WRITE setSMTPConfig)
    Q_PROPERTY(int CacheFree READ CacheFree WRITE setCacheFree)
    Q_PROPERTY(bool HasTriedToConnect READ HasTriedToConnect)
    Q_PROPERTY(int NumberOfLibraries READ NumberOfLibraries)
    Q_PROPERTY(int NumSlots READ NumSlots)
    Q_PROPERTY(int NumEmptySlots READ NumEmptySlots)
    Q_PROPERTY(bool LibrariesHaveActionPending READ LibrariesHaveActionPending)
    Q_PROPERTY(bool LibrariesArePaused READ LibrariesArePaused)
    Q_PROPERTY(bool RemoveOffsite READ RemoveOffsite WRITE setRemoveOffsite)
    Q_PROPERTY(QString OffsiteTapeStatus READ OffsiteTapeStatus)

private:
    // Runs a member's work under the error convention; `toOwner` false
    // skips the owning list's LastError.
    template <class T, class F>
    T guarded(T fallback, F work, bool toOwner = true);

    QString name_;
    QPointer<QObject> owner_;
    CObServer* server_ = nullptr;

    // The tape-action list (axserver_tapeactions.cpp).
public:
    // Rebuilds the list: the pending actions, with `OLMs` joined by a
    // removal candidate for each tape in a library slot; sorted.
    Q_INVOKABLE int NumTapeActions(bool OLMs);
    // An action object over entry `Index`; it must not outlive the list.
    Q_INVOKABLE QObject* TapeAction(short Index);
    Q_INVOKABLE void FixTapeActions();
    Q_INVOKABLE void DeleteTapeActions();

private:
    std::vector<std::unique_ptr<CObTapeAction>> tapeActions_;

    // Version scans, reports, disaster recovery and catalogs
    // (axserver_drcat.cpp). Results of the long operations come back as
    // events of the system control.
    Q_PROPERTY(QObject* ReportConfig READ ReportConfig WRITE setReportConfig)
    Q_PROPERTY(short DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(int CatalogServerCount READ CatalogServerCount)
public:
    // Dates: -1.0 and 0.0 are the times -1 and 0, any other a local time.
    Q_INVOKABLE void VersionScan(bool registry, const QString& Server, QObject* Ruleset, double starting,
                                 double ending, int minsBetween, bool deleted);
    Q_INVOKABLE void VersionScanCancel();
    Q_INVOKABLE void RunReport(int Flags, const QString& info);
    Q_INVOKABLE void CancelReport();
    Q_INVOKABLE QString ReadReport();
    QObject* ReportConfig();
    void setReportConfig(QObject* config);
    short DatasetRecoveryState();
    Q_INVOKABLE void RunRecovery(short RecoveryType, short EnableType);
    Q_INVOKABLE void MonitorRecovery(bool Enable);
    Q_INVOKABLE void CancelRecovery();
    // The dataset copies found on tape, one list for the process: index 0
    // reads them afresh, an index past the end empties the list.
    Q_INVOKABLE bool GetDataset(int Index, int* TapeID, double* Time);
    Q_INVOKABLE bool GetScanProgress(int* NumScanned, int* NumTotal);
    Q_INVOKABLE void GetRestoreProgress(int* TapeID, short* Stage);
    Q_INVOKABLE void RestoreSpecific(int TapeID, double Time);
    Q_INVOKABLE bool GotRegistryOf(const QString& Server);
    Q_INVOKABLE bool GotCatalogOf(const QString& Server);
    int CatalogServerCount();
    Q_INVOKABLE void CatalogServer(int Index, QString* FullName, QString* Normname);
    Q_INVOKABLE QString CatalogVolumesOf(const QString& Server);
    Q_INVOKABLE void CatalogDelete(const QString& EntryName);
};
