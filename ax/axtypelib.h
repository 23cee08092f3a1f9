// The type library AXLib as the library's own table: its attributes, the
// five controls and sixteen automation objects with their identities, and
// the constants of the module krConstants and the fifteen enumerations
// (the console uses them by name). Registration writes what it tells into
// the user's registry, as the platform registers a control library.
#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>
#include <span>

namespace ax {

struct AxLibAttributes {
    const char* name;    // "AXLib"
    const char* libid;
    uint16_t major, minor;
    uint32_t locale;
    const char* helpString;
};
const AxLibAttributes& axLib();

// A control coclass (creatable, with a factory, found by ProgID).
struct AxControlCoclass {
    const char* coclass;      // "AxSys"
    const char* clsid;
    const char* dispatch;     // "_DAxSys"
    const char* dispatchIid;
    const char* events;       // "_DAxSysEvents"
    const char* eventsIid;
    const char* progId;       // "KR.AxSysCtrl.1"
    int userTypeId;           // string resource, also the toolbox bitmap
    const char* userType;     // "Korrind Systems sys Control"
    const char* shortName;    // "sys": the interfaces' help strings
    const char* className;    // "CAxSys"
};
std::span<const AxControlCoclass> axControlCoclasses();
// Controls' miscellaneous status (recompose on resize, cannot link inside,
// inside-out, activate when visible, set client site first).
inline constexpr uint32_t kAxMiscStatus = 0x20191;
// Help strings of a control's dispinterfaces.
QString axDispatchHelp(const AxControlCoclass& c);
QString axEventsHelp(const AxControlCoclass& c);

// An automation object coclass: no factory, no ProgID.
struct AxObjectCoclass {
    const char* coclass;   // "AxServer"
    const char* clsid;
    const char* dispatch;  // "IAxServer"
    const char* iid;
    const char* className; // "CAxServer"
};
std::span<const AxObjectCoclass> axObjectCoclasses();

// A constant of the module or a member of an enumeration; member
// identities count from 0x40000000 in table order.
struct AxConstant {
    const char* name;
    QVariant value; // int, or QString for the two texts
};
inline constexpr int32_t kAxFirstConstantId = 0x40000000;
std::span<const AxConstant> axModuleConstants(); // krConstants

struct AxEnumeration {
    const char* name;
    std::span<const AxConstant> members;
};
std::span<const AxEnumeration> axEnumerations();

// A constant by name, from the module or any enumeration; invalid when
// there is none.
QVariant axConstant(const QString& name);

} // namespace ax

// The library's exported entry points (HRESULTs): 0, or 0x80040200 when
// the type library's entries could not be written or removed, 0x80040201
// when a control class's could not.
extern "C" {
int32_t DllRegisterServer();
int32_t DllUnregisterServer();
// Stops the process with a breakpoint trap (SIGTRAP), so that it halts in
// an attached debugger or leaves a core; the console calls it at the end
// of its fatal-error path.
void KRCrash();
}
