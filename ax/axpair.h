// AxPlatformPair: one platform pair of a target server: its servers,
// state and drive mappings, the check of mappings against the target's
// other pairs, and the policies of the pair as policy objects.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class CObPlatformPair;

class CAxPlatformPair : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPlatformPair")
    Q_PROPERTY(int ID READ ID)
    Q_PROPERTY(QObject* PS READ PS)
    Q_PROPERTY(QObject* TS READ TS)
    Q_PROPERTY(int State READ State)
    Q_PROPERTY(QString DriveMappings READ DriveMappings WRITE setDriveMappings)
    Q_PROPERTY(bool IsDeleted READ IsDeleted)
public:
    // Over `pair` (the server's cached pair, never destroyed here), or none.
    explicit CAxPlatformPair(CObPlatformPair* pair = nullptr, const QString& name = QString());

    CObPlatformPair* pair() const { return pair_; }
    void setOwnerList(QObject* list) { owner_ = list; }
    QObject* ownerList() const { return owner_.data(); }

    int ID() const;
    QObject* PS() const;
    QObject* TS() const;
    int State() const;
    QString DriveMappings();
    void setDriveMappings(const QString& text);
    bool IsDeleted() const;
    Q_INVOKABLE QObject* CreatePolicy(const QString& Name, short pType);
    Q_INVOKABLE QObject* POLookup(int ID);
    Q_INVOKABLE QObject* MakePolicy();
    Q_INVOKABLE QObject* CreateEmptyPolicy(const QString& Name, short jobType, short destStore);
    Q_INVOKABLE QString PPMappingCheck(const QString& mappings);

private:
    QString name_;
    QPointer<QObject> owner_;
    CObPlatformPair* pair_ = nullptr;
};
