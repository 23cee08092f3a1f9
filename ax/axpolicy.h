// AxPolicy: one policy of a platform pair: name, flags, schedule, job
// parameters and rules, its creation, change, deletion and immediate run,
// and the priority order of the group of policies it shares a pair with.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class CObPolicy;
class CObServer;

class CAxPolicy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPolicy")
    Q_PROPERTY(int ID READ ID)
    Q_PROPERTY(QObject* PP READ PP)
    Q_PROPERTY(QObject* Server READ Server)
    Q_PROPERTY(QString Name READ Name WRITE setName)
    Q_PROPERTY(int Flags READ Flags WRITE setFlags)
    Q_PROPERTY(QObject* JobParams READ JobParams WRITE setJobParams)
    Q_PROPERTY(QObject* Ruleset READ Ruleset WRITE setRuleset)
    Q_PROPERTY(int ScheduleID READ ScheduleID WRITE setScheduleID)
    Q_PROPERTY(QString Schedule READ Schedule WRITE setSchedule)
public:
    // Over a policy that someone else keeps (a list row's), or none.
    explicit CAxPolicy(CObPolicy* policy = nullptr);
    // Over a policy of its own (made for this object by a pair or server).
    explicit CAxPolicy(std::unique_ptr<CObPolicy> policy);
    ~CAxPolicy() override;

    CObPolicy* policy() const { return policy_; }
    void setOwnerList(QObject* list) { owner_ = list; }
    QObject* ownerList() const { return owner_.data(); }

    int ID() const;
    QObject* PP() const;
    QObject* Server() const;
    QString Name() const;
    void setName(const QString& name);
    int Flags() const;
    void setFlags(int flags);
    QObject* JobParams() const;
    void setJobParams(QObject* params);
    QObject* Ruleset();
    void setRuleset(QObject* rules);
    int ScheduleID() const;
    void setScheduleID(int id);
    QString Schedule();
    void setSchedule(const QString& text);
    Q_INVOKABLE void RunNow();
    Q_INVOKABLE bool Modify();
    Q_INVOKABLE bool Delete();
    Q_INVOKABLE void SwitchPolicies(int Index1, int Index2);
    Q_INVOKABLE void RePrioritize();
    Q_INVOKABLE void DestroyList();
    Q_INVOKABLE QObject* ProtectAll();
    Q_INVOKABLE bool Create(QObject* Rules, const QString& Sched);
    Q_INVOKABLE QObject* Rule(short Index);
    Q_INVOKABLE void setRule(short Index, QObject* value);
    Q_INVOKABLE QString GroupMemberName(int Index);
    Q_INVOKABLE int GroupSize(bool makeHighest);

private:
    CObServer* server() const;
    bool inGroup(int index) const;

    QString name_;
    QPointer<QObject> owner_;
    std::unique_ptr<CObPolicy> own_;
    CObPolicy* policy_ = nullptr;
    bool groupLoaded_ = false;
    // The group in priority order, and the policies read for it.
    std::vector<CObPolicy*> group_;
    std::vector<std::unique_ptr<CObPolicy>> read_;
};

namespace ax {
// The week's 336 half-hour marks of a schedule text: the low 8 bits of
// each character; marks the text does not reach are "0".
void axScheduleMarks(const QString& text, uint8_t marks[336]);
} // namespace ax
