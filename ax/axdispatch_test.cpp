/*
 * Exercises the dispatcher on a small QObject whose two tables are registered while static objects
 * are built. The tests send calls by number through axDispatch and axFire, then compare result
 * codes, returned values and the object's fields. Event sinks and the time zone are process-wide
 * state, so the order of steps matters in the tests that touch them.
 */
#include "axdispatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace ax;

namespace {

// A small object with one member of every kind the dispatcher serves.
class Sample : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DSample")
    Q_CLASSINFO("AxEvents", "_DSampleEvents")
    Q_PROPERTY(QString Name READ Name WRITE setName)
    Q_PROPERTY(int Build READ Build)
    Q_PROPERTY(short Secret WRITE setSecret READ Secret)
public:
    QString Name() const { return name_; }
    void setName(const QString& n) { name_ = n; }
    int Build() const { return 7; }
    short Secret() const { return secret_; }
    void setSecret(short s) { secret_ = s; }
    Q_INVOKABLE bool Add(int a, int b) { sum_ = a + b; return sum_ > 0; }
    Q_INVOKABLE int Setting(const QString& entry) const { return settings_.value(entry); }
    Q_INVOKABLE void setSetting(const QString& entry, int v) { settings_[entry] = v; }
    int sum_ = 0;
    short secret_ = 0;
    QString name_;
    QMap<QString, int> settings_;
signals:
    void Ping(int n, const QString& why);
};

// Names must equal the property and method names in Sample, since the dispatcher looks them up
// through the meta-object. A put on Setting reaches setSetting.
const AxMember kSampleMembers[] = {
    {1, "Name", AxKind::PropRW, AxType::String, {}},
    {2, "Build", AxKind::PropRO, AxType::I4, {}},
    {3, "Secret", AxKind::PropWO, AxType::I2, {}},
    {4, "Add", AxKind::Method, AxType::Bool, {{"a", AxType::I4}, {"b", AxType::I4}}},
    {5, "Setting", AxKind::IndexedRW, AxType::I4, {{"Entry", AxType::String}}},
};
// Number 1 is also Name in the table above; the two do not clash because calls and events use
// separate tables.
const AxMember kSampleEvents[] = {
    {1, "Ping", AxKind::Event, AxType::Void, {{"n", AxType::I4}, {"why", AxType::String}}},
};
const AxInterface kSample{"_DSample", "{00000000-0000-0000-0000-000000000001}", kSampleMembers};
const AxInterface kSampleEv{"_DSampleEvents", "{00000000-0000-0000-0000-000000000002}", kSampleEvents};
// The constructor reads the table's name, so these come after the tables; static objects in one
// source file are built in order of declaration.
const AxRegisterInterface reg1(kSample), reg2(kSampleEv);

TEST(AxDispatch, MembersByKind) {
    Sample s;
    EXPECT_EQ(axDispatch(&s, 1, AxPut, {QString("kra")}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&s, 1, AxGet).value.toString(), "kra");
    EXPECT_EQ(axDispatch(&s, 2, AxGet).value.toInt(), 7);
    EXPECT_EQ(axDispatch(&s, 2, AxPut, {5}).hr, kAxSetNotSupported);
    EXPECT_EQ(axDispatch(&s, 3, AxGet).hr, kAxGetNotSupported);
    // The text is parsed to 12 and narrowed to a short before the write.
    EXPECT_EQ(axDispatch(&s, 3, AxPut, {QString("12")}).hr, kAxOk);
    EXPECT_EQ(s.secret_, 12);
    // A method takes its arguments converted from text, as a script gives them.
    AxResult r = axDispatch(&s, 4, AxMethod, {QString("2"), 3});
    EXPECT_EQ(r.hr, kAxOk);
    EXPECT_EQ(r.value.toBool(), true);
    EXPECT_EQ(s.sum_, 5);
    EXPECT_EQ(axDispatch(&s, 5, AxPut, {QString("Width"), 40}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&s, 5, AxGet, {QString("Width")}).value.toInt(), 40);
}

TEST(AxDispatch, BadCallsAreRefused) {
    Sample s;
    // The put on Add has the right count of arguments, yet a method cannot be put to, and that
    // check comes before the count.
    struct Case { int32_t dispid; unsigned invoke; QVariantList args; int32_t hr; } cases[] = {
        {99, AxGet, {}, kAxMemberNotFound},
        {4, AxMethod, {1}, kAxBadParamCount},
        {4, AxMethod, {QString("two"), 3}, kAxTypeMismatch},
        {4, AxPut, {1, 2}, kAxMemberNotFound},
        {1, AxGet, {1}, kAxBadParamCount},
        {5, AxGet, {}, kAxBadParamCount},
    };
    for (const Case& c : cases)
        EXPECT_EQ(axDispatch(&s, c.dispid, c.invoke, c.args).hr, c.hr) << c.dispid;
    EXPECT_EQ(s.sum_, 0);
}

TEST(AxDispatch, EventsReachTheSignalAndTheSinks) {
    Sample s;
    QString seen;
    QObject::connect(&s, &Sample::Ping, [&](int n, const QString& why) { seen = QString("%1 %2").arg(n).arg(why); });
    QStringList sunk;
    const int id = axAddEventSink([&](QObject*, const AxMember& ev, const QVariantList& args) {
        sunk << QString("%1(%2) %3").arg(ev.name).arg(ev.dispid).arg(args.value(0).toInt());
    });
    axFire(&s, 1, {3, QString("now")});
    axFire(&s, 9, {});
    // The sink captures sunk by reference and the registry outlives this test, so it has to be
    // removed here. The later event then reaches the signal alone, overwriting "3 now" with "4
    // later".
    axRemoveEventSink(id);
    axFire(&s, 1, {4, QString("later")});
    EXPECT_EQ(seen, "4 later");
    EXPECT_EQ(sunk, QStringList{"Ping(1) 3"});
}

TEST(AxDispatch, OleDates) {
    // Runs before the zone is forced, so the round trip is checked in whatever zone the process
    // started with.
    EXPECT_EQ(axTimeFromDate(axDateFromTime(1700000000)), 1700000000);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_DOUBLE_EQ(axDateFromTime(0), 25569.0);
    // 129600 seconds are 1.5 days, and 25569 + 1.5 is 25570.5.
    EXPECT_DOUBLE_EQ(axDateFromTime(86400 + 43200), 25570.5);
}

} // namespace

#include "axdispatch_test.moc"
