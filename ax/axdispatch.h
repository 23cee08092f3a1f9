// Late-bound access to the automation objects and controls by dispatch
// identity, the way the console calls them. Every interface is a static
// table of its members (identity, name, kind, types); the name is also the
// Q_PROPERTY, Q_INVOKABLE method or signal of the QObject that implements
// it, so one generic dispatcher over QMetaObject serves every interface.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ax {

// What a late-bound caller asks for (bit values of the automation calling
// convention).
enum AxInvoke : unsigned { AxMethod = 1, AxGet = 2, AxPut = 4 };

enum class AxKind {
    Method,
    PropRW,    // property read/write
    PropRO,    // read-only: a put is refused
    PropWO,    // write-only: a get is refused
    IndexedRW, // indexed property: get is the method Name(index...), put is setName(index..., value)
    IndexedRO, // indexed property, read-only
    Event,
};

enum class AxType {
    Void,
    Bool,    // bool
    I2,      // short
    I4,      // int
    Date,    // double (OLE date)
    R8,      // double
    String,  // QString
    Object,  // QObject* (handed to the caller, who owns it)
    Variant, // QVariant, passed as it is
    Color,   // unsigned int (0x00BBGGRR)
    Font,    // QFont
    Handle,  // int (a window handle; 32-bit)
    StringRef, // QString* (by-reference out parameter)
    I2Ref,     // short* (by-reference in/out parameter)
    I4Ref,     // int* (by-reference out parameter)
    DateRef,   // double* (by-reference out parameter, an OLE date)
};

struct AxParam {
    const char* name;
    AxType type;
};

struct AxMember {
    int32_t dispid;
    const char* name;
    AxKind kind;
    AxType type; // property type, method result or Void
    std::vector<AxParam> params;
};

struct AxInterface {
    const char* name; // "_DAxSys"
    const char* iid;  // "{94CB9F6B-3CC3-11D0-AE58-00A0249C52FC}"
    std::span<const AxMember> members;

    const AxMember* find(int32_t dispid) const;
    const AxMember* find(const char* memberName) const;
};

// Errors of a late-bound call (the automation codes the console sees).
inline constexpr int32_t kAxOk = 0;
inline constexpr int32_t kAxMemberNotFound = int32_t(0x80020003);
inline constexpr int32_t kAxTypeMismatch = int32_t(0x80020005);
inline constexpr int32_t kAxBadParamCount = int32_t(0x8002000E);
inline constexpr int32_t kAxException = int32_t(0x80020009);
inline constexpr int32_t kAxSetNotSupported = int32_t(0x800A017F);
inline constexpr int32_t kAxGetNotSupported = int32_t(0x800A018A);

struct AxResult {
    int32_t hr = kAxOk;
    QVariant value; // an Object result holds a QObject* the caller owns
};

// Interfaces an implementing class answers to: its QMetaObject carries
// Q_CLASSINFO("AxInterface", "_DAxSys") and, for a control,
// Q_CLASSINFO("AxEvents", "_DAxSysEvents"). Tables register themselves at
// load time through AxRegisterInterface.
struct AxRegisterInterface {
    explicit AxRegisterInterface(const AxInterface& table);
};
const AxInterface* axInterface(const QString& name);
std::vector<const AxInterface*> axInterfaces();
const AxInterface* axInterfaceOf(const QObject* object);
const AxInterface* axEventsOf(const QObject* object);

// One late-bound call. Arguments are converted to the member's parameter
// types; an argument that cannot be converted is a type mismatch.
AxResult axDispatch(QObject* object, int32_t dispid, unsigned invoke, const QVariantList& args = {});

// Members that report no error of their own fail the late-bound call that
// runs them instead: the call returns kAxException with `message` as its
// value. No exception ever unwinds through the meta-object layer.
void axFailCall(const QString& message);

// Fires the event `dispid` of `source`: emits its designed signal and then
// tells every event sink. Arguments in the order of the event's table row.
void axFire(QObject* source, int32_t dispid, const QVariantList& args = {});

// Sinks see every event of every object (the console's event hookup and the
// test driver); the returned number removes the sink again.
using AxEventSink = std::function<void(QObject* source, const AxMember& event, const QVariantList& args)>;
int axAddEventSink(AxEventSink sink);
void axRemoveEventSink(int id);

// Controls are made by ProgID; automation objects have no factory.
struct AxControlClass {
    const char* coclass;   // "AxSys"
    const char* clsid;
    const char* progId;    // "KR.AxSysCtrl.1"
    const char* userType;  // "Korrind Systems sys Control"
    const char* dispatch;  // default dispinterface
    const char* events;    // event dispinterface
    QObject* (*create)();
};
struct AxRegisterControl {
    explicit AxRegisterControl(const AxControlClass& control);
};
std::vector<const AxControlClass*> axControls();
// A new control, owned by the caller; null for an unknown ProgID.
QObject* createControl(const QString& progId);

// OLE dates (days since 30 December 1899, local calendar time) from and to
// seconds since 1970. The special values some members give -1.0 and 0.0
// are theirs to apply.
double axDateFromTime(int64_t seconds);
int64_t axTimeFromDate(double date);

} // namespace ax
