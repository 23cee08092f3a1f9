// The tree control's dispatch identities and its control class.
#include "axdispatch.h"
#include "axtvw.h"

namespace {

using ax::AxKind;
using ax::AxMember;
using ax::AxType;

// The positive ids are the control's own; the negative ones are the stock OLE dispatch ids, such
// as -550 for Refresh. Callers can bind to the number instead of the name, so an id must not be
// reused or renumbered.
const AxMember kTvwMembers[] = {
    {1, "Path", AxKind::PropRW, AxType::String, {}},
    {2, "AsOfTime", AxKind::PropRW, AxType::Date, {}},
    {3, "ShowDeleted", AxKind::PropRW, AxType::Bool, {}},
    {4, "ServerName", AxKind::PropRW, AxType::String, {}},
    {5, "Server", AxKind::PropRW, AxType::Object, {}},
    {6, "PP", AxKind::PropRW, AxType::Object, {}},
    {7, "NodePath", AxKind::PropRO, AxType::String, {}},
    {8, "NodeInfo", AxKind::PropRO, AxType::I2, {}},
    {9, "HXServer", AxKind::PropRW, AxType::Object, {}},
    {10, "Expand", AxKind::Method, AxType::Void, {}},
    {11, "Collapse", AxKind::Method, AxType::Void, {}},
    {12, "Select", AxKind::Method, AxType::Void, {{"Path", AxType::String}}},
    {-550, "Refresh", AxKind::Method, AxType::Void, {}},
    {-520, "Appearance", AxKind::PropRW, AxType::I2, {}},
    {-501, "BackColor", AxKind::PropRW, AxType::Color, {}},
    {-514, "Enabled", AxKind::PropRW, AxType::Bool, {}},
    {-512, "Font", AxKind::PropRW, AxType::Font, {}},
    {-513, "ForeColor", AxKind::PropRW, AxType::Color, {}},
    {-515, "hWnd", AxKind::PropRO, AxType::Handle, {}},
};

// Events are numbered apart from the members: 1 is Path above but Expanding here.
const AxMember kTvwEvents[] = {
    {-600, "Click", AxKind::Event, AxType::Void, {}},
    {-601, "DblClick", AxKind::Event, AxType::Void, {}},
    {1, "Expanding", AxKind::Event, AxType::Void, {{"Expand", AxType::Bool}}},
    {2, "Expanded", AxKind::Event, AxType::Void, {{"Expand", AxType::Bool}}},
};

const ax::AxInterface kTvw{"_DAxTvw", "{94CB9F73-3CC3-11D0-AE58-00A0249C52FC}", kTvwMembers};
const ax::AxInterface kTvwEv{"_DAxTvwEvents", "{94CB9F74-3CC3-11D0-AE58-00A0249C52FC}", kTvwEvents};
// These must follow kTvw and kTvwEv, since objects in one source file are initialised in order of
// definition.
const ax::AxRegisterInterface regTvw(kTvw), regTvwEv(kTvwEv);

// The class id, ProgID and interface names repeat the AxTvw row of kControls in ax/axtypelib.cpp,
// so change both together. The lambda makes a new, parentless control at each call.
const ax::AxControlClass kTvwControl{
    "AxTvw",          "{94CB9F75-3CC3-11D0-AE58-00A0249C52FC}",
    "KR.AxTvwCtrl.1", "Korrind Systems tvw Control",
    "_DAxTvw",        "_DAxTvwEvents",
    []() -> QObject* { return new CAxTvw; },
};
const ax::AxRegisterControl regTvwControl(kTvwControl);

} // namespace
