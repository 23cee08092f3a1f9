// Late-bound calls on the control library's tape objects, as the console
// makes them: by member name, with the member's own argument types.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace TapeAx {

inline int intOf(QObject* o, const char* member, int bin) {
    int value = -1;
    if (o) QMetaObject::invokeMethod(o, member, Q_RETURN_ARG(int, value), Q_ARG(int, bin));
    return value;
}
inline void setInt(QObject* o, const char* member, int bin, int value) {
    if (o) QMetaObject::invokeMethod(o, member, Q_ARG(int, bin), Q_ARG(int, value));
}
inline short shortOf(QObject* o, const char* member, int bin, short which) {
    short value = -1;
    if (o) QMetaObject::invokeMethod(o, member, Q_RETURN_ARG(short, value), Q_ARG(int, bin), Q_ARG(short, which));
    return value;
}
inline void call(QObject* o, const char* member) {
    if (o) QMetaObject::invokeMethod(o, member);
}
inline bool boolCall(QObject* o, const char* member) {
    bool value = false;
    if (o) QMetaObject::invokeMethod(o, member, Q_RETURN_ARG(bool, value));
    return value;
}
inline int actionCount(QObject* server, bool olms) {
    int n = 0;
    if (server) QMetaObject::invokeMethod(server, "NumTapeActions", Q_RETURN_ARG(int, n), Q_ARG(bool, olms));
    return n;
}
// The action object over entry `index` of the server's list; it must not
// outlive the list.
inline std::unique_ptr<QObject> action(QObject* server, int index) {
    QObject* a = nullptr;
    if (server) QMetaObject::invokeMethod(server, "TapeAction", Q_RETURN_ARG(QObject*, a), Q_ARG(short, short(index)));
    return std::unique_ptr<QObject>(a);
}
inline QString text(const QObject* o, const char* name) { return o ? o->property(name).toString() : QString(); }
inline int number(const QObject* o, const char* name) { return o ? o->property(name).toInt() : 0; }
inline bool flag(const QObject* o, const char* name) { return o && o->property(name).toBool(); }

}  // namespace TapeAx
