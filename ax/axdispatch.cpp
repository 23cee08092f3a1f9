/*
 * Runs late-bound calls on QObjects by matching a table row to the Qt property, method or signal
 * of the same name. axDispatch finds the object's table through its class info, checks kind and
 * argument count, converts the arguments and then reads, writes or invokes. A failure noted by the
 * running member waits in thread-local variables until failedOr folds it into the result. axFire
 * takes a similar path for events and ends at the registered sinks.
 */
#include "axdispatch.h"

#include <QFont>
#include <QMetaMethod>
#include <QMetaProperty>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

namespace ax {
namespace {

// Holds plain pointers to tables and control classes, so the registered objects must outlive their
// use here.
struct Registry {
    std::mutex lock;
    std::map<QString, const AxInterface*> interfaces;
    std::vector<const AxControlClass*> controls;
    std::map<int, AxEventSink> sinks;
    int nextSink = 1;
};
// Built on first use, so registrations made by static objects in other source files work whatever
// order those files are initialised in.
Registry& registry() {
    static Registry r;
    return r;
}

QMetaType metaTypeOf(AxType t) {
    switch (t) {
    case AxType::Bool: return QMetaType::fromType<bool>();
    case AxType::I2: return QMetaType::fromType<short>();
    case AxType::I4: case AxType::Handle: return QMetaType::fromType<int>();
    case AxType::Date: case AxType::R8: return QMetaType::fromType<double>();
    case AxType::String: return QMetaType::fromType<QString>();
    case AxType::Object: return QMetaType::fromType<QObject*>();
    case AxType::Variant: return QMetaType::fromType<QVariant>();
    case AxType::Color: return QMetaType::fromType<unsigned int>();
    case AxType::Font: return QMetaType::fromType<QFont>();
    case AxType::StringRef: return QMetaType::fromType<QString*>();
    case AxType::I2Ref: return QMetaType::fromType<short*>();
    case AxType::I4Ref: return QMetaType::fromType<int*>();
    case AxType::DateRef: return QMetaType::fromType<double*>();
    case AxType::Void: break;
    }
    return QMetaType();
}

// Converts a caller's argument to the parameter's type; false when it
// cannot be (a string that is no number for an integer, and so on).
bool convert(QVariant& v, AxType t) {
    // The member takes a QVariant: pass one that holds the caller's value,
    // empty or not.
    if (t == AxType::Variant) {
        // invoke passes an argument under its own meta-type name, so a bare int would not match a
        // QVariant parameter. The wrapping copy is complete before v is replaced.
        if (v.metaType() != QMetaType::fromType<QVariant>())
            v = QVariant(QMetaType::fromType<QVariant>(), &v);
        return true;
    }
    if (t == AxType::Object) {
        if (!v.isValid() || v.isNull()) {
            v = QVariant::fromValue<QObject*>(nullptr);
            return true;
        }
        return v.canConvert<QObject*>() && (v = QVariant::fromValue(v.value<QObject*>()), true);
    }
    // By-reference parameters need the caller's pointer of exactly this type, since a converted
    // value would leave the member writing somewhere else.
    if (t == AxType::StringRef)
        return v.metaType() == QMetaType::fromType<QString*>();
    if (t == AxType::I2Ref)
        return v.metaType() == QMetaType::fromType<short*>();
    if (t == AxType::I4Ref || t == AxType::DateRef)
        return v.metaType() == metaTypeOf(t);
    // The words have to be caught before the numeric path below, which would refuse them as no
    // number.
    if (t == AxType::Bool && v.metaType() == QMetaType::fromType<QString>()) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true" || s == "false") {
            v = (s == "true");
            return true;
        }
    }
    const QMetaType mt = metaTypeOf(t);
    if (v.metaType() == mt)
        return true;
    if (!v.canConvert(mt))
        return false;
    if (v.metaType() == QMetaType::fromType<QString>() && t != AxType::String && t != AxType::Font) {
        bool ok = false;
        const QString s = v.toString().trimmed();
        if (t == AxType::Date || t == AxType::R8) {
            const double d = s.toDouble(&ok);
            v = d;
        } else {
            // Base 0 takes the base from the prefix, so "0x10" gives 16 and "010" gives 8. For a
            // type other than Bool the qlonglong is then brought to the target type by the final
            // convert.
            const qlonglong n = s.toLongLong(&ok, 0);
            if (ok && (t == AxType::Bool))
                v = (n != 0);
            else if (ok)
                v = n;
        }
        if (!ok)
            return false;
        if (t == AxType::Bool || t == AxType::Date || t == AxType::R8)
            return true;
    }
    return v.convert(mt);
}

// Searches from the highest index down, so a derived class's method is found before its base's.
// Parameter types are not compared: of overloads with equal counts, the one with the highest index
// wins.
int findMethod(const QMetaObject* mo, const QByteArray& name, int argc) {
    for (int i = mo->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod m = mo->method(i);
        if (m.name() == name && m.parameterCount() == argc)
            return i;
    }
    return -1;
}

// Invokes a method with up to ten arguments already converted.
bool invoke(QObject* object, const QMetaMethod& m, QVariantList& args, QVariant* result) {
    if (args.size() > 10)
        return false;
    QGenericArgument a[10];
    for (int i = 0; i < args.size(); ++i)
        a[i] = QGenericArgument(args[i].metaType().name(), args[i].constData());
    QVariant ret;
    QGenericReturnArgument r;
    if (m.returnMetaType().isValid() && m.returnMetaType().id() != QMetaType::Void) {
        ret = QVariant(m.returnMetaType());
        r = QGenericReturnArgument(m.returnMetaType().name(), ret.data());
    }
    bool ok = false;
    try {
        // A direct connection runs the member on this thread before invoke returns. The pointers
        // into args and ret, and the thread-local failure note, all depend on that.
        ok = m.invoke(object, Qt::DirectConnection, r, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    } catch (...) {
        // A member without an error handler of its own: the caller sees a
        // failed call.
        return false;
    }
    if (ok && result)
        *result = ret;
    return ok;
}

// The failure a member noted during the call on this thread.
thread_local bool callFailed = false;
thread_local QString callFailure;

// A noted failure overrides both hr and value: a property read that noted "no file" returns
// kAxException with that text. Resetting the flag keeps the note from failing the next call.
AxResult failedOr(int32_t hr, QVariant value) {
    if (!callFailed)
        return {hr, std::move(value)};
    callFailed = false;
    return {kAxException, std::exchange(callFailure, QString())};
}

QByteArray setterName(const char* name) {
    QByteArray s("set");
    s += name;
    return s;
}

} // namespace

const AxMember* AxInterface::find(int32_t dispid) const {
    for (const AxMember& m : members)
        if (m.dispid == dispid)
            return &m;
    return nullptr;
}

const AxMember* AxInterface::find(const char* memberName) const {
    for (const AxMember& m : members)
        if (std::strcmp(m.name, memberName) == 0)
            return &m;
    return nullptr;
}

// Stores the table's address, so the table has to live as long as lookups happen. A second table
// of the same name replaces the first.
AxRegisterInterface::AxRegisterInterface(const AxInterface& table) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.interfaces[QString::fromLatin1(table.name)] = &table;
}

const AxInterface* axInterface(const QString& name) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.interfaces.find(name);
    return it == r.interfaces.end() ? nullptr : it->second;
}

std::vector<const AxInterface*> axInterfaces() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    std::vector<const AxInterface*> out;
    for (auto& [name, table] : r.interfaces)
        out.push_back(table);
    return out;
}

// Class info is searched from the object's own class up through its bases, so a derived class can
// name a different table.
static const AxInterface* classInfoInterface(const QObject* object, const char* key) {
    if (!object)
        return nullptr;
    const QMetaObject* mo = object->metaObject();
    const int i = mo->indexOfClassInfo(key);
    return i < 0 ? nullptr : axInterface(QString::fromLatin1(mo->classInfo(i).value()));
}

const AxInterface* axInterfaceOf(const QObject* object) { return classInfoInterface(object, "AxInterface"); }
const AxInterface* axEventsOf(const QObject* object) { return classInfoInterface(object, "AxEvents"); }

AxResult axDispatch(QObject* object, int32_t dispid, unsigned invokeKind, const QVariantList& callerArgs) {
    const AxInterface* itf = axInterfaceOf(object);
    const AxMember* m = itf ? itf->find(dispid) : nullptr;
    if (!m || m->kind == AxKind::Event)
        return {kAxMemberNotFound, {}};
    const QMetaObject* mo = object->metaObject();
    QVariantList args = callerArgs;
    const bool isPut = (invokeKind & AxPut) != 0;
    const bool isGet = (invokeKind & (AxGet | AxMethod)) != 0 && !isPut;

    switch (m->kind) {
    case AxKind::PropRO:
    case AxKind::PropWO:
    case AxKind::PropRW: {
        if (m->kind == AxKind::PropRO && isPut)
            return {kAxSetNotSupported, {}};
        if (m->kind == AxKind::PropWO && !isPut)
            return {kAxGetNotSupported, {}};
        const int pi = mo->indexOfProperty(m->name);
        if (pi < 0)
            return {kAxMemberNotFound, {}};
        QMetaProperty p = mo->property(pi);
        if (isPut) {
            if (args.size() != 1)
                return {kAxBadParamCount, {}};
            if (!convert(args[0], m->type))
                return {kAxTypeMismatch, {}};
            // Drops a note left by axFailCall outside a dispatched call, for instance in a slot
            // run by axFire, which would otherwise fail this call.
            callFailed = false;
            const bool written = p.write(object, args[0]);
            return failedOr(written ? kAxOk : kAxException, {});
        }
        if (!args.isEmpty())
            return {kAxBadParamCount, {}};
        callFailed = false;
        QVariant value = p.read(object);
        return failedOr(kAxOk, std::move(value));
    }
    case AxKind::IndexedRO:
    case AxKind::IndexedRW:
    case AxKind::Method: {
        if (m->kind == AxKind::IndexedRO && isPut)
            return {kAxSetNotSupported, {}};
        if (m->kind == AxKind::Method && isPut)
            return {kAxMemberNotFound, {}};
        // An indexed put carries the new value after the indexes. For a member Setting with one
        // index, a get wants 1 argument and calls Setting; a put wants 2 and calls setSetting.
        const size_t want = m->params.size() + (isPut ? 1 : 0);
        if (size_t(args.size()) != want)
            return {kAxBadParamCount, {}};
        for (size_t i = 0; i < m->params.size(); ++i)
            if (!convert(args[int(i)], m->params[i].type))
                return {kAxTypeMismatch, {}};
        if (isPut && !convert(args.back(), m->type))
            return {kAxTypeMismatch, {}};
        const QByteArray name = isPut ? setterName(m->name) : QByteArray(m->name);
        const int mi = findMethod(mo, name, int(want));
        if (mi < 0)
            return {kAxMemberNotFound, {}};
        QVariant result;
        callFailed = false;
        // Goes through failedOr too, so a message noted before the member threw still reaches the
        // caller.
        if (!invoke(object, mo->method(mi), args, &result))
            return failedOr(kAxException, {});
        (void)isGet;
        return failedOr(kAxOk, std::move(result));
    }
    case AxKind::Event:
        break;
    }
    return {kAxMemberNotFound, {}};
}

// Does not leave the member, which has to return by itself; the value it returns is then dropped.
void axFailCall(const QString& message) {
    callFailed = true;
    callFailure = message;
}

void axFire(QObject* source, int32_t dispid, const QVariantList& callerArgs) {
    const AxInterface* itf = axEventsOf(source);
    const AxMember* m = itf ? itf->find(dispid) : nullptr;
    if (!m || m->kind != AxKind::Event)
        return;
    QVariantList args = callerArgs;
    for (size_t i = 0; i < m->params.size() && int(i) < args.size(); ++i)
        convert(args[int(i)], m->params[i].type);
    const QMetaObject* mo = source->metaObject();
    // Looked up by the number of arguments passed, not by the table row. Without a matching signal
    // the sinks are still told.
    const int si = findMethod(mo, QByteArray(m->name), int(args.size()));
    if (si >= 0)
        invoke(source, mo->method(si), args, nullptr);
    // The sinks are copied under the lock and run after its release, because a sink that adds or
    // removes sinks would otherwise block on the same mutex. One removed meanwhile is still called
    // from the copy.
    std::vector<AxEventSink> sinks;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        for (auto& [id, sink] : r.sinks)
            sinks.push_back(sink);
    }
    for (auto& sink : sinks)
        sink(source, *m, args);
}

int axAddEventSink(AxEventSink sink) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    const int id = r.nextSink++;
    r.sinks[id] = std::move(sink);
    return id;
}

void axRemoveEventSink(int id) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.sinks.erase(id);
}

AxRegisterControl::AxRegisterControl(const AxControlClass& control) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.controls.push_back(&control);
}

std::vector<const AxControlClass*> axControls() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    return r.controls;
}

QObject* createControl(const QString& progId) {
    // Works on the copy from axControls, so create runs without the registry lock. The first
    // matching ProgID wins.
    for (const AxControlClass* c : axControls())
        if (progId.compare(QLatin1String(c->progId), Qt::CaseInsensitive) == 0)
            return c->create();
    return nullptr;
}

// 25569 days lie between 30 December 1899 and 1 January 1970.
double axDateFromTime(int64_t seconds) {
    const time_t t = time_t(seconds);
    struct tm tmv {};
    if (!localtime_r(&t, &tmv))
        return 0.0;
    // timegm reads the local calendar fields as if they were UTC, which folds the zone offset into
    // the count. In a zone nine hours ahead, second 0 gives 32400, and 32400 / 86400 makes the
    // date 25569.375.
    const int64_t local = int64_t(timegm(&tmv));
    return 25569.0 + double(local) / 86400.0;
}

int64_t axTimeFromDate(double date) {
    // Rounds to the nearest second, since a day fraction is often inexact in binary and truncation
    // could lose a second.
    const int64_t local = int64_t(std::llround((date - 25569.0) * 86400.0));
    time_t lt = time_t(local);
    struct tm tmv {};
    gmtime_r(&lt, &tmv);
    // gmtime_r sets this to 0, which mktime would take as standard time and be off by the daylight
    // saving shift in summer; -1 makes it work that out for the date.
    tmv.tm_isdst = -1;
    return int64_t(mktime(&tmv));
}

} // namespace ax
