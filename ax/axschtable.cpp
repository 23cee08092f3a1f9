// The schedule control's dispatch identities and its control class.
#include "axdispatch.h"
#include "axsch.h"

namespace {

using ax::AxKind;
using ax::AxMember;
using ax::AxType;

// Each name must match a property or invokable method of CAxSch; DaySchedule stands for the pair
// DaySchedule and setDaySchedule, called with the index first. Callers bind to the ids, so a row
// may move but its number may not change.
const AxMember kSchMembers[] = {
    {1, "Style", AxKind::PropRW, AxType::I2, {}},
    {2, "ShowLabels", AxKind::PropRW, AxType::Bool, {}},
    {3, "ThreeD", AxKind::PropRW, AxType::Bool, {}},
    {4, "Intervals", AxKind::PropRO, AxType::I2, {}},
    {5, "DaySchedule", AxKind::IndexedRW, AxType::String, {{"Index", AxType::I2}}},
    {-512, "Font", AxKind::PropRW, AxType::Font, {}},
    {-514, "Enabled", AxKind::PropRW, AxType::Bool, {}},
    {-513, "ForeColor", AxKind::PropRW, AxType::Color, {}},
    {-501, "BackColor", AxKind::PropRW, AxType::Color, {}},
    {-520, "Appearance", AxKind::PropRW, AxType::I2, {}},
    {-515, "hWnd", AxKind::PropRO, AxType::Handle, {}},
    {-504, "BorderStyle", AxKind::PropRW, AxType::I2, {}},
    {-550, "Refresh", AxKind::Method, AxType::Void, {}},
};

const AxMember kSchEvents[] = {
    {-600, "Click", AxKind::Event, AxType::Void, {}},
};

const ax::AxInterface kSch{"_DAxSch", "{94CB9F77-3CC3-11D0-AE58-00A0249C52FC}", kSchMembers};
const ax::AxInterface kSchEv{"_DAxSchEvents", "{94CB9F78-3CC3-11D0-AE58-00A0249C52FC}", kSchEvents};
// Objects of one file are constructed in the order they are defined, so the interface descriptions
// must stand above these registrations.
const ax::AxRegisterInterface regSch(kSch), regSchEv(kSchEv);

// The factory gives the control no parent, so whoever creates it owns it.
const ax::AxControlClass kSchControl{
    "AxSch",          "{94CB9F79-3CC3-11D0-AE58-00A0249C52FC}",
    "KR.AxSchCtrl.1", "Korrind Systems sch Control",
    "_DAxSch",        "_DAxSchEvents",
    []() -> QObject* { return new CAxSch; },
};
const ax::AxRegisterControl regSchControl(kSchControl);

} // namespace
