// The calendar control's dispatch identities and its control class.
#include "axcal.h"
#include "axdispatch.h"

namespace {

using ax::AxKind;
using ax::AxMember;
using ax::AxType;

// Describes the calendar control to the dispatch layer: its members, its events and how to make
// one. The static objects at the end register the two interfaces and the control class during
// static initialisation, so that a ProgID or a dispatch number can find them. Positive numbers are
// the control's own, negative ones the standard identities of ActiveX.
const AxMember kCalMembers[] = {
    {1, "Style", AxKind::PropRW, AxType::I2, {}},
    {2, "ThreeD", AxKind::PropRW, AxType::Bool, {}},
    {3, "WeekDay", AxKind::PropRW, AxType::I2, {}},
    {4, "Days", AxKind::PropRW, AxType::I2, {}},
    {5, "Month", AxKind::PropRW, AxType::I2, {}},
    {6, "Year", AxKind::PropRW, AxType::I2, {}},
    {7, "Day", AxKind::PropRW, AxType::I2, {}},
    {8, "DateTime", AxKind::PropRW, AxType::Date, {}},
    {9, "FigureWeekDay", AxKind::Method, AxType::Void, {{"d", AxType::I2}, {"m", AxType::I2}, {"y", AxType::I2}}},
    {-512, "Font", AxKind::PropRW, AxType::Font, {}},
    {-501, "BackColor", AxKind::PropRW, AxType::Color, {}},
    {-513, "ForeColor", AxKind::PropRW, AxType::Color, {}},
};

const AxMember kCalEvents[] = {
    {-600, "Click", AxKind::Event, AxType::Void, {}},
    {-601, "DblClick", AxKind::Event, AxType::Void, {}},
};

const ax::AxInterface kCal{"_DAxCal", "{D527EC14-CB3A-11D1-BBB9-00AA003F5481}", kCalMembers};
const ax::AxInterface kCalEv{"_DAxCalEvents", "{D527EC15-CB3A-11D1-BBB9-00AA003F5481}", kCalEvents};
// Stands below the tables because objects of one source file are initialised in order of
// definition.
const ax::AxRegisterInterface regCal(kCal), regCalEv(kCalEv);

const ax::AxControlClass kCalControl{
    "AxCal",      "{D527EC16-CB3A-11D1-BBB9-00AA003F5481}",
    "KR.AxCal.1", "Korrind Systems cal Control",
    "_DAxCal",    "_DAxCalEvents",
    []() -> QObject* { return new CAxCal; },
};
const ax::AxRegisterControl regCalControl(kCalControl);

} // namespace
