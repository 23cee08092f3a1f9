// Servers, pairs and policies that the console's forms read late bound,
// by the names of their properties and methods, kept in one world the
// test shapes; the helper lists then hand them out as frmHelper's would.
#pragma once

#include <QObject>
#include <QTimer>
#include <QVariant>

#include <QMap>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

#include "ax/axruleset.h"

#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/helperlists.h"

namespace fake {

// Policies a pair has from the start. Those made during a test go to World::made instead and do
// not show up in the lists' counts.
struct Policy {
    int jobType = 2;
    int destStore = 2;
    QString name = QString();
};
// Looked up by name, so names should be unique: the first match wins.
struct Server {
    QString name = QString();
    QString ip;
    bool connected = true;
    bool discovered = true;
    int recovery = 1;
};
// Source and target are server names, not pointers, so a pair may name a server that the world
// does not hold.
struct Pair {
    QString source, target;
    int state = 2;
    std::vector<Policy> policies;
    bool listed = true;  // the target lists it
    QString mappings = QString();
};

// A policy made through a pair's CreateEmptyPolicy, as the wizard left it
// when it called Create (or not yet created).
struct Made {
    // Written at once by FakeNewPolicy's setters, so the record can hold a name, flags and
    // parameters while created is still false.
    QString name;
    int pair = -1;
    int jobType = 0, destStore = 0;
    int flags = 0;  // the policy's own
    // Holds the dynamic properties of the object last given to setJobParams, and stays empty until
    // then.
    QVariantMap params = {};  // the job parameters last stored
    QStringList rules = {};   // "PATH FLAGS" of the rule set given to Create
    bool ruleset = false;
    QString schedule = QString();
    bool created = false;
    bool grouped = false;      // Create came after the group was read
    // Holds a marker in place of the new policy's own name; GroupMemberName puts the name in when
    // it is read.
    QStringList group = {};    // the priority group, highest first
};

// The single state behind the fakes. They keep a reference to it plus a name or an index and look
// the data up at each call, so a test can change the world at any time and objects already handed
// out show the change. It has to outlive them.
struct World {
    std::vector<Server> servers;
    std::vector<Pair> pairs;
    // What a source's DSAdd does to a down or unregistered pair of it:
    // registers it, or (false) the target stops listing it.
    bool registers = true;
    // Whether a target's PPCreate makes the pair.
    bool creates = true;
    // Log of the calls with side effects, in order, each as the method's name followed by its
    // arguments; tests can compare it with the sequence they expect.
    QStringList calls;
    // The backup systems' default replica paths, by name.
    QMap<QString, QString> prefixes;
    // Every source's volumes (26 marks, A..Z).
    QString volumes = QStringLiteral("00200000000000000000000000");
    // Conflicts a target reports for new mappings; whether its check
    // fails as a remote call does.
    QString conflicts;
    // When set, PPMappingCheck raises Holdfast::RPCErrorSeen, and still returns the conflicts
    // text.
    bool checkFails = false;
    // The policies the pairs made, in order; whether CreateEmptyPolicy
    // and Create succeed.
    std::vector<Made> made;
    bool makesEmpty = true;
    bool createOk = true;

    // The pointer goes into the vector and is good only until servers grows or shrinks, so use it
    // at once. An unknown name gives null.
    Server* server(const QString& name) {
        for (Server& s : servers)
            if (s.name == name) return &s;
        return nullptr;
    }
    // Gives indices into pairs, not copies, and skips those the target stopped listing. Indices
    // stay good while pairs are added at the end, as PPCreate does.
    std::vector<int> pairsOf(const QString& target) const {
        std::vector<int> found;
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].target == target && pairs[i].listed) found.push_back(int(i));
        return found;
    }
    // Finds unlisted pairs too, unlike pairsOf, so DSAdd can reach a pair that its target has
    // dropped.
    int pairIndex(const QString& source, const QString& target) const {
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].source == source && pairs[i].target == target) return int(i);
        return -1;
    }
    // Tells the console that a pair changed, as the root control does.
    void notify(int pair);
};

// A view of one server by name. The Q_PROPERTY and Q_INVOKABLE entries are what late-bound callers
// find, so renaming one breaks its callers at run time, not at compile time.
class FakeServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(QString HostName READ HostName)
    Q_PROPERTY(QString IPAddress READ IPAddress)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(bool HasTriedToConnect READ HasTriedToConnect)
    Q_PROPERTY(bool IsDiscovered READ IsDiscovered)
    Q_PROPERTY(int DatasetRecoveryState READ DatasetRecoveryState)
    Q_PROPERTY(QString DriveMappingPrefix READ DriveMappingPrefix WRITE setDriveMappingPrefix)
    Q_PROPERTY(QString VolumeList READ VolumeList)
public:
    FakeServer(World& world, QString name) : world_(world), name_(std::move(name)) {}
    QString Name() const { return name_; }
    QString HostName() const { return name_ + QStringLiteral(".test"); }
    // A name that the world does not hold reads as an empty address, not connected, not discovered
    // and recovery state 0, instead of failing.
    QString IPAddress() const { return data() ? data()->ip : QString(); }
    bool IsConnected() const { return data() && data()->connected; }
    bool HasTriedToConnect() const { return false; }
    bool IsDiscovered() const { return data() && data()->discovered; }
    int DatasetRecoveryState() const { return data() ? data()->recovery : 0; }
    QString DriveMappingPrefix() const { return world_.prefixes.value(name_); }
    // Stored by name, apart from the Server record, so a prefix can be set for a server that is
    // not in the list.
    void setDriveMappingPrefix(const QString& path) {
        world_.calls << QStringLiteral("DriveMappingPrefix %1 %2").arg(name_, path);
        world_.prefixes[name_] = path;
    }
    QString VolumeList() const { return world_.volumes; }
    // The arguments are ignored; the answer comes wholly from the world's conflicts and
    // checkFails.
    Q_INVOKABLE QString PPMappingCheck(QObject*, const QString&) {
        if (world_.checkFails) Holdfast::RPCErrorSeen = true;
        return world_.conflicts;
    }
    // Logs the request and leaves the server's connected flag alone; a test that wants a
    // connection sets the flag itself.
    Q_INVOKABLE void Connect() { world_.calls << QStringLiteral("Connect ") + name_; }
    // Sums over the pairs that have this server as target, listed or not; each comparison adds 1
    // or 0. Policies of destStore 2, 2 and 1 give 2 for destType 2.
    Q_INVOKABLE int PolicyCount(int destType) {
        int count = 0;
        for (const Pair& pair : world_.pairs)
            if (pair.target == name_)
                for (const Policy& p : pair.policies) count += p.destStore == destType;
        return count;
    }
    // This server is the source. A known pair either goes to state 2 with a change notice, or is
    // dropped from the target's listing. The answer is true in both cases, and also when there is
    // no such pair, so the effect has to be read from the pair.
    Q_INVOKABLE bool DSAdd(const QString& target) {
        world_.calls << QStringLiteral("DSAdd %1 %2").arg(name_, target);
        const int pair = world_.pairIndex(name_, target);
        if (pair >= 0 && world_.registers) {
            world_.pairs[size_t(pair)].state = 2;
            world_.notify(pair);
        } else if (pair >= 0) {
            world_.pairs[size_t(pair)].listed = false;
        }
        return true;
    }
    // This server is the target and the argument the source, known by its Name property. A null or
    // nameless source, or creates being false, gives null and adds nothing, though the call is
    // logged.
    Q_INVOKABLE QObject* PPCreate(QObject* source) {
        const QString from = source ? source->property("Name").toString() : QString();
        world_.calls << QStringLiteral("PPCreate %1 %2").arg(name_, from);
        if (!world_.creates || from.isEmpty()) return nullptr;
        // The new pair starts in state 1, without policies and listed by default. No change notice
        // is sent; a later DSAdd on the source brings it to state 2.
        world_.pairs.push_back(Pair{from, name_, 1, {}});
        // A bare object that only tells success from null; it carries no properties of a pair.
        return new QObject;
    }

private:
    const Server* data() const { return world_.server(name_); }
    World& world_;
    QString name_;
};

// The console's object of a policy a pair made: its settings stay here
// until Create hands them to the world.
class FakeNewPolicy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name WRITE setName)
    Q_PROPERTY(int Flags READ Flags WRITE setFlags)
    Q_PROPERTY(QObject* JobParams READ JobParams WRITE setJobParams)
public:
    FakeNewPolicy(World& world, int index) : world_(world), index_(index) {}
    // Looked up by index at each call because made can move its elements when another policy is
    // added. Do not hold the reference across CreateEmptyPolicy.
    Made& made() const { return world_.made[size_t(index_)]; }
    QString Name() const { return made().name; }
    // Goes straight to the world's record, so later log lines and GroupMemberName use the new name
    // at once.
    void setName(const QString& name) { made().name = name; }
    int Flags() const { return made().flags; }
    void setFlags(int flags) { made().flags = flags; }
    // Builds a new object at each read: first the defaults, then the stored values over them, in
    // that order so that the stored ones win. Changing the returned object has no effect on the
    // policy until it is passed to setJobParams.
    QObject* JobParams() const {
        auto* params = new QObject;
        params->setProperty("jobType", made().jobType);
        params->setProperty("destStore", made().destStore);
        params->setProperty("Flags", 0);
        params->setProperty("XActionSetting", 0);
        for (auto it = made().params.begin(); it != made().params.end(); ++it) params->setProperty(it.key().toLatin1(), it.value());
        return params;
    }
    // Replaces the whole stored set with the object's dynamic properties; declared ones such as
    // objectName are not taken. A property missing from the new object falls back to JobParams'
    // default if it has one.
    void setJobParams(QObject* params) {
        QVariantMap values;
        for (const QByteArray& name : params->dynamicPropertyNames()) values[QString::fromLatin1(name)] = params->property(name);
        made().params = values;
    }
    // The first call builds the group from the pair's own policies plus this one, so makeHighest
    // counts only then; later calls keep the order, with any swaps made since. A pair with
    // policies of type 2, 2 and 10 gives 3: the two of type 2 and the new one.
    Q_INVOKABLE int GroupSize(bool makeHighest) {
        world_.calls << QStringLiteral("GroupSize %1 %2").arg(made().name).arg(int(makeHighest));
        if (made().group.isEmpty()) {
            // Registry policies are never ranked against file policies.
            for (const Policy& p : world_.pairs[size_t(made().pair)].policies)
                if (p.jobType != 10) made().group << p.name;
            if (makeHighest) made().group.prepend(kSelf);
            else made().group.append(kSelf);
        }
        // Kept on this object and copied to the record by Create, which is how a test sees that
        // the group was read first.
        grouped_ = true;
        return int(made().group.size());
    }
    // The new policy's own entry follows its name.
    Q_INVOKABLE QString GroupMemberName(int i) {
        if (i < 0 || i >= made().group.size()) return QString();
        return made().group[i] == kSelf ? made().name : made().group[i];
    }
    // A position outside the group leaves the order as it was.
    Q_INVOKABLE void SwitchPolicies(int a, int b) {
        if (a >= 0 && b >= 0 && a < made().group.size() && b < made().group.size()) made().group.swapItemsAt(a, b);
    }
    Q_INVOKABLE void DestroyList() { world_.calls << QStringLiteral("DestroyList ") + made().name; }
    Q_INVOKABLE QObject* ProtectAll();
    Q_INVOKABLE bool Create(QObject* rules, const QString& schedule);

private:
    // Stands for the new policy inside the group, so that a rename after GroupSize needs no change
    // to the list.
    static inline const QString kSelf = QStringLiteral("\x01");
    World& world_;
    int index_;
    bool grouped_ = false;
};

class FakePair : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* PS READ PS)
    Q_PROPERTY(QObject* TS READ TS)
    Q_PROPERTY(int State READ State)
    Q_PROPERTY(QString DriveMappings READ DriveMappings WRITE setDriveMappings)
public:
    FakePair(World& world, int index) : world_(world), index_(index) {}
    // PS and TS make a new object at each read, so compare servers by Name, not by pointer.
    QObject* PS() const { return new FakeServer(world_, world_.pairs[size_t(index_)].source); }
    QObject* TS() const { return new FakeServer(world_, world_.pairs[size_t(index_)].target); }
    int State() const { return world_.pairs[size_t(index_)].state; }
    int index() const { return index_; }
    QString DriveMappings() const { return world_.pairs[size_t(index_)].mappings; }
    // Text is logged without the pair's names and stored as given, with no check.
    void setDriveMappings(const QString& text) {
        world_.calls << QStringLiteral("DriveMappings ") + text;
        world_.pairs[size_t(index_)].mappings = text;
    }
    // Logs first, so a refused attempt shows in calls too. On success the record is added before
    // the object is made, since the object finds it by index, the last one in made.
    Q_INVOKABLE QObject* CreateEmptyPolicy(const QString& name, short jobType, short destStore) {
        world_.calls << QStringLiteral("CreateEmptyPolicy %1 %2 %3").arg(name).arg(jobType).arg(destStore);
        if (!world_.makesEmpty) return nullptr;
        Made made;
        made.name = name;
        made.pair = index_;
        made.jobType = jobType;
        made.destStore = destStore;
        world_.made.push_back(made);
        return new FakeNewPolicy(world_, int(world_.made.size()) - 1);
    }

private:
    World& world_;
    int index_;
};

class FakePolicy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* JobParams READ JobParams)
    Q_PROPERTY(QObject* PP READ PP)
public:
    FakePolicy(World& world, int pair, int index) : world_(world), pair_(pair), index_(index) {}
    // A snapshot of the two values; writing to the returned object does not reach the world.
    QObject* JobParams() const {
        const Policy& p = world_.pairs[size_t(pair_)].policies[size_t(index_)];
        auto* params = new QObject;
        params->setProperty("jobType", p.jobType);
        params->setProperty("destStore", p.destStore);
        return params;
    }
    // Leads back from a policy to its pair by index, so the pair's current state is read.
    QObject* PP() const { return new FakePair(world_, pair_); }
    Q_INVOKABLE void DestroyList() { world_.calls << QStringLiteral("DestroyList"); }

private:
    World& world_;
    int pair_, index_;
};

// One rule for each volume whose mark is not 0, the position giving the letter: the default
// volumes string has its only mark at index 2, which gives C:\* with flags 1.
inline QObject* FakeNewPolicy::ProtectAll() {
    world_.calls << QStringLiteral("ProtectAll");
    auto* all = new CAxRuleset;
    for (int i = 0; i < world_.volumes.size(); ++i)
        if (world_.volumes[i] != u'0') all->AddRule(QString(QChar(u'A' + i)) + QStringLiteral(":\\*"), 1);
    return all;
}

// A refused Create is logged but leaves rules, schedule and created untouched. Null rules leave
// ruleset false; an object of another class sets it true but adds no rules.
inline bool FakeNewPolicy::Create(QObject* rules, const QString& schedule) {
    world_.calls << QStringLiteral("Create ") + made().name;
    if (!world_.createOk) return false;
    made().ruleset = rules != nullptr;
    if (auto* set = qobject_cast<CAxRuleset*>(rules))
        for (int i = 0; i < set->Count(); ++i) {
            // Item() hands over an object that the caller must delete, hence the unique_ptr. A
            // rule is recorded as its path, a space and its flags, such as C:\* 1.
            const std::unique_ptr<QObject> rule(set->Item(i));
            made().rules << rule->property("Path").toString() + u' ' + QString::number(rule->property("Flags").toInt());
        }
    made().schedule = schedule;
    made().created = true;
    made().grouped = grouped_;
    return true;
}

// Posted to the event loop, so the notice arrives after the call that caused it has returned; a
// test has to let events run to see it, with the world still alive then. The pair object lives
// only for the length of the notice.
inline void World::notify(int pair) {
    QTimer::singleShot(0, [this, pair] {
        FakePair changed(*this, pair);
        frmHelper::Get().KRSys_PPairChanged(&changed);
    });
}

// The helper lists over the world. Pairs and policies are read in a context: SetPairContext
// chooses the target before PairCount and Pair, and SetPolicyContext the pair before PolicyCount,
// FindPolicy and Policy.
class Lists : public CHelperLists {
public:
    explicit Lists(World& world) : world_(world) {}
    int ServerCount() override { return int(world_.servers.size()); }
    // Compares names exactly, case included, while FindPolicy ignores case.
    int FindServer(const QString& name) override {
        for (size_t i = 0; i < world_.servers.size(); ++i)
            if (world_.servers[i].name == name) return int(i);
        return -1;
    }
    QObject* Server(int index) override {
        // Each call makes a new object; an index outside the list gives null.
        return index >= 0 && size_t(index) < world_.servers.size() ? new FakeServer(world_, world_.servers[size_t(index)].name)
                                                                     : nullptr;
    }
    // Takes the list of pairs as it is now. A pair added or unlisted later shows up after the next
    // call, while the state of a pair already in the list is read live.
    void SetPairContext(QObject* target) override {
        target_ = target ? target->property("Name").toString() : QString();
        pairs_ = world_.pairsOf(target_);
    }
    int PairCount() override { return int(pairs_.size()); }
    QObject* Pair(int index) override {
        return index >= 0 && size_t(index) < pairs_.size() ? new FakePair(world_, pairs_[size_t(index)]) : nullptr;
    }
    // Null, or an object that is not a FakePair, clears the context: PolicyCount is then 0,
    // FindPolicy -1 and Policy null.
    void SetPolicyContext(QObject* pair) override {
        auto* p = qobject_cast<FakePair*>(pair);
        policyPair_ = p ? p->index() : -1;
    }
    int PolicyCount() override { return policyPair_ < 0 ? 0 : int(world_.pairs[size_t(policyPair_)].policies.size()); }
    int FindPolicy(const QString& name) override {
        for (int i = 0; i < PolicyCount(); ++i)
            if (world_.pairs[size_t(policyPair_)].policies[size_t(i)].name.compare(name, Qt::CaseInsensitive) == 0) return i;
        return -1;
    }
    QObject* Policy(int index) override {
        return index >= 0 && index < PolicyCount() ? new FakePolicy(world_, policyPair_, index) : nullptr;
    }

private:
    World& world_;
    QString target_;
    // Indices into World::pairs; Pair()'s argument is a position in this list. With the target's
    // pairs at 1 and 4 of the world, Pair(1) is the world's pair 4.
    std::vector<int> pairs_;
    int policyPair_ = -1;
};

}  // namespace fake
