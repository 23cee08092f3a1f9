// The list control's dispatch identities and its control class.
#include "axdispatch.h"
#include "axlvw.h"

namespace {

using ax::AxKind;
using ax::AxMember;
using ax::AxType;

// Each entry gives a member's dispatch number, name, kind, type and parameters. Clients may bind
// to the number alone, so an existing number must keep its meaning and a new member needs an
// unused one. The negative numbers are the stock ones of ActiveX controls, such as -550 for
// Refresh and -512 for Font, which containers know by number. An indexed member takes its index as
// a parameter, as ColumnWidth takes Column.
const AxMember kLvwMembers[] = {
    {1, "Usage", AxKind::PropRW, AxType::I2, {}},
    {2, "Path", AxKind::PropRW, AxType::String, {}},
    {3, "ID", AxKind::PropRW, AxType::I4, {}},
    {4, "LastError", AxKind::PropRW, AxType::I4, {}},
    {5, "HideColumnHeaders", AxKind::PropRW, AxType::Bool, {}},
    {6, "AsOfTime", AxKind::PropRW, AxType::Date, {}},
    {7, "ShowDeleted", AxKind::PropRW, AxType::Bool, {}},
    {8, "ServerName", AxKind::PropRW, AxType::String, {}},
    {9, "Context", AxKind::PropRW, AxType::Object, {}},
    {10, "SelectedItem", AxKind::PropRW, AxType::Object, {}},
    {11, "ItemCount", AxKind::PropRO, AxType::I4, {}},
    {12, "SelectedItemIndex", AxKind::PropRW, AxType::I4, {}},
    {13, "SelectedItemCount", AxKind::PropRO, AxType::I4, {}},
    {14, "Header", AxKind::PropRO, AxType::String, {}},
    {15, "Type", AxKind::PropRW, AxType::I2, {}},
    {16, "Server", AxKind::PropRW, AxType::Object, {}},
    {17, "HXServer", AxKind::PropRW, AxType::Object, {}},
    {18, "IsBusy", AxKind::PropRO, AxType::Bool, {}},
    {19, "GetState", AxKind::Method, AxType::I2, {{"Index", AxType::I4}}},
    {20, "GetIcon", AxKind::Method, AxType::I2, {{"Index", AxType::I4}}},
    {21, "FindItem", AxKind::Method, AxType::I4, {{"Text", AxType::String}}},
    {22, "ConnectAll", AxKind::Method, AxType::Bool, {{"Servers", AxType::String}}},
    {23, "SetState", AxKind::Method, AxType::Void, {{"State", AxType::I2}}},
    {24, "SetUsageContextAndColumnWidths", AxKind::Method, AxType::Void,
     {{"Usage", AxType::I2}, {"Context", AxType::Object}, {"Widths", AxType::Variant}}},
    {25, "FindItemUC", AxKind::Method, AxType::I4, {{"Name", AxType::String}}},
    {26, "Item", AxKind::IndexedRW, AxType::Object, {{"Index", AxType::I4}}},
    {27, "ColumnWidth", AxKind::IndexedRW, AxType::I4, {{"Column", AxType::I2}}},
    {28, "Selected", AxKind::IndexedRW, AxType::Bool, {{"Index", AxType::I4}}},
    {29, "ItemText", AxKind::IndexedRO, AxType::String, {{"Index", AxType::I4}}},
    {30, "ItemField", AxKind::IndexedRO, AxType::String, {{"Index", AxType::I4}, {"Column", AxType::I4}}},
    {-550, "Refresh", AxKind::Method, AxType::Void, {}},
    {-501, "BackColor", AxKind::PropRW, AxType::Color, {}},
    {-513, "ForeColor", AxKind::PropRW, AxType::Color, {}},
    {-512, "Font", AxKind::PropRW, AxType::Font, {}},
    {-514, "Enabled", AxKind::PropRW, AxType::Bool, {}},
    {-515, "hWnd", AxKind::PropRO, AxType::Handle, {}},
    {-518, "Caption", AxKind::PropRW, AxType::String, {}},
    {-520, "Appearance", AxKind::PropRW, AxType::I2, {}},
};

// Events are numbered apart from the members: 3 is Changed here but ID above. The code that fires
// an event passes its values in the order listed, so CAxLvwStatus calls axFire with 3 and then
// date, bits, number and text; a change to these parameters has to be made there too. Cancel is
// passed by reference so that a handler can give an answer back.
const AxMember kLvwEvents[] = {
    {-600, "Click", AxKind::Event, AxType::Void, {}},
    {-601, "DblClick", AxKind::Event, AxType::Void, {}},
    {-605, "MouseDown", AxKind::Event, AxType::Void,
     {{"Button", AxType::I2}, {"Shift", AxType::I2}, {"x", AxType::I4}, {"y", AxType::I4}}},
    {-607, "MouseUp", AxKind::Event, AxType::Void,
     {{"Button", AxType::I2}, {"Shift", AxType::I2}, {"x", AxType::I4}, {"y", AxType::I4}}},
    {1, "ItemChanged", AxKind::Event, AxType::Void, {{"Index", AxType::I4}}},
    {2, "ContextMenu", AxKind::Event, AxType::Void, {}},
    {3, "Changed", AxKind::Event, AxType::Void,
     {{"When", AxType::Date}, {"Code", AxType::I4}, {"Number", AxType::R8}, {"String", AxType::String}}},
    {4, "ToolTip", AxKind::Event, AxType::Void, {{"Text", AxType::String}}},
    {5, "QueryContinue", AxKind::Event, AxType::Void, {{"Cancel", AxType::I2Ref}}},
};

// The GUID stands for this exact set of members to clients already built against it, so numbers
// and types must not change under it.
const ax::AxInterface kLvw{"_DAxLvw", "{94CB9F6F-3CC3-11D0-AE58-00A0249C52FC}", kLvwMembers};
const ax::AxInterface kLvwEv{"_DAxLvwEvents", "{94CB9F70-3CC3-11D0-AE58-00A0249C52FC}", kLvwEvents};
// Objects in one source file are initialised in the order they are defined, so the two interfaces
// must stay above the objects that register them.
const ax::AxRegisterInterface regLvw(kLvw), regLvwEv(kLvwEv);

// The class refers to its interfaces by name, so both strings must match the names given to kLvw
// and kLvwEv exactly. The function makes a new list on each call, without a parent.
const ax::AxControlClass kLvwControl{
    "AxLvw",          "{94CB9F71-3CC3-11D0-AE58-00A0249C52FC}",
    "KR.AxLvwCtrl.1", "Korrind Systems lvw Control",
    "_DAxLvw",        "_DAxLvwEvents",
    []() -> QObject* { return new CAxLvw; },
};
// Registers the class during static initialisation, so it has to follow kLvwControl.
const ax::AxRegisterControl regLvwControl(kLvwControl);

} // namespace
