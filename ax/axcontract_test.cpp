// The contract with the console: every member's dispatch identity, kind
// and types, the type library's identities, the module's constants and
// the enumerations, compared with the designed tables. Adding an
// interface is a row of kInterfaces and its expected members.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaMethod>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "axalert.h"
#include "axdispatch.h"
#include "axcal.h"
#include "axlvw.h"
#include "axsch.h"
#include "axtvw.h"
#include "axjob.h"
#include "axjobparams.h"
#include "axlvw.h"
#include "axpair.h"
#include "axpolicy.h"
#include "axreportcfg.h"
#include "axruleset.h"
#include "axserver.h"
#include "axsys.h"
#include "axtape.h"
#include "axtypelib.h"
#include "tests/support/qtapp.h"

using namespace ax;

namespace {

// "DISPID Name kind type [param:type ...]"; kinds: rw, ro, wo, method,
// indexed, indexed-ro, event.
const char* kSys[] = {
    "1 Command rw String",
    "2 BuildNumber ro I4",
    "3 VersionString ro String",
    "4 BuildString ro String",
    "5 JobParams ro Object",
    "6 Ruleset ro Object",
    "7 RegisteredInfo ro String",
    "8 OkToExit ro Bool",
    "9 ConnectAll method Bool Servers:String",
    "10 Init method Void",
    "11 WideFont method Bool",
    "12 Attach method Void hWnd:I4",
    "13 Detach method Void",
    "14 AppIsRunning method Bool IsVUR:Bool",
    "15 IntegerSetting indexed I4 Entry:String",
    "16 StringSetting indexed String Entry:String",
};
// Events have their own number range: 1 is Command in _DAxSys and BeforeRPC here, which is no
// clash because each table is looked up by interface name. Progress ends in a StringRef, a
// parameter type that typeName spells apart from String, so swapping the two breaks the row.
const char* kSysEvents[] = {
    "1 BeforeRPC event Void",
    "2 AfterRPC event Void",
    "3 Changed event Void Server:Object",
    "4 AuthRequired event Void Server:Object",
    "5 PPairChanged event Void PPair:Object",
    "6 LibrariesArePaused event Void",
    "7 GotFiles event Void numFiles:I4",
    "8 GotVersion event Void date:Date",
    "9 GotReport event Void bDone:Bool",
    "10 GotSlotScanned event Void NumScanned:I4 NumTotal:I4",
    "11 GotRecoveryState event Void State:I2",
    "12 GotRestoreComplete event Void Success:Bool",
    "13 GotRestoreProgress event Void TapeID:I4 Stage:I2",
    "14 LibrariesAreResumed event Void",
    "15 F1 event Void Shifted:Bool",
    "16 RPCError event Void Message:String",
    "17 Progress event Void Msg:String Flags:String Reply:StringRef",
};
// The rows are out of number order, which does no harm since both lists are sorted before the
// compare. Numbers 44 and 55 are unused; do not close the gaps, because the console binds by
// number. The VersionScan row is two string literals joined into one, and the space at the end of
// the first keeps ending:Date apart from minsBetween:I4.
const char* kServer[] = {
    "1 Name ro String",
    "2 IsTS ro Bool",
    "3 IsConnected ro Bool",
    "4 DSCount ro I4",
    "5 VolumeList ro String",
    "6 Exclusions rw Object",
    "7 VersionString ro String",
    "8 BuildNumber ro I4",
    "9 ChecksumOK ro Bool",
    "10 AlertCount ro I4",
    "22 HostName ro String",
    "23 IPAddress ro String",
    "24 PPCount ro I4",
    "25 DestName rw String",
    "26 FullName ro String",
    "43 AnyUnmountedActiveTapes ro Bool",
    "45 IsDiscovered ro Bool",
    "46 Connect method Void",
    "47 Disconnect method Void",
    "48 PPDelete method Void ID:I4",
    "49 TSLookup method Void ID:I4 TimeSchedule:Object",
    "50 ALDelete method Void ID:I4",
    "51 POLookup method Object ID:I4",
    "57 PPCreate method Object Source:Object",
    "78 LibraryName method String Index:I4",
    "79 PPMappingCheck method String Source:Object mappings:String",
    "88 DSExists indexed-ro Bool TSName:String",
    "90 GetServerByName method Object FullName:String",
    "81 Import method String Filename:String Flags:String",
    "82 Export method String Filename:String Flags:String",
    "11 AuthSupplied wo Bool",
    "12 AuthWaiting ro Bool",
    "13 AuthError ro String",
    "14 AuthUser rw String",
    "15 AuthDomain rw String",
    "16 AuthPassword wo String",
    "17 AuthFlags rw I4",
    "18 IsProtocolBad ro Bool",
    "19 SystemJob ro Object",
    "20 AlertConfiguration ro Object",
    "21 DriveMappingPrefix rw String",
    "27 OSVersion ro String",
    "28 Janitor ro Object",
    "29 RotationInfo rw Object",
    "30 OffsiteTapeStatus ro String",
    "31 RemoveOffsite rw Bool",
    "32 NumSlots ro I4",
    "33 CacheFree rw I4",
    "35 LibrariesArePaused ro Bool",
    "36 NumberOfLibraries ro I4",
    "37 NumEmptySlots ro I4",
    "40 LibrariesHaveActionPending ro Bool",
    "41 HasTriedToConnect ro Bool",
    "42 SMTPConfig rw Object",
    "52 CreateScript method Object Name:String Command:String",
    "53 DSRemove method Void Name:String",
    "54 AuthGo method Void",
    "56 DSAdd method Bool Name:String",
    "58 RunJob method Void Name:String Server:Object params:Object Ruleset:Object",
    "59 PauseLibraries method Void",
    "60 ResumeLibraries method Void",
    "61 CloseLibraries method Void",
    "62 OpenLibraries method Bool",
    "83 PolicyCount indexed-ro I4 DestType:I4",
    "87 NumTapeActions indexed-ro I4 OLMs:Bool",
    "89 TapeAction indexed-ro Object Index:I2",
    "80 FixTapeActions method Void",
    "75 DeleteTapeActions method Void",
    "74 VersionScan method Void registry:Bool Server:String Ruleset:Object starting:Date ending:Date "
    "minsBetween:I4 deleted:Bool",
    "63 VersionScanCancel method Void",
    "77 RunReport method Void Flags:I4 info:String",
    "64 CancelReport method Void",
    "65 ReadReport method String",
    "34 ReportConfig rw Object",
    "39 DatasetRecoveryState ro I2",
    "66 RunRecovery method Void RecoveryType:I2 EnableType:I2",
    "67 MonitorRecovery method Void Enable:Bool",
    "68 CancelRecovery method Void",
    "69 GetDataset method Bool Index:I4 TapeID:I4Ref Time:DateRef",
    "70 GetScanProgress method Bool NumScanned:I4Ref NumTotal:I4Ref",
    "71 GetRestoreProgress method Void TapeID:I4Ref Stage:I2Ref",
    "72 RestoreSpecific method Void TapeID:I4 Time:Date",
    "85 GotRegistryOf indexed-ro Bool Server:String",
    "84 GotCatalogOf indexed-ro Bool Server:String",
    "38 CatalogServerCount ro I4",
    "73 CatalogServer method Void Index:I4 FullName:StringRef Normname:StringRef",
    "86 CatalogVolumesOf indexed-ro String Server:String",
    "76 CatalogDelete method Void EntryName:String",
};

// Numbers 1 to 30 are the list's own and the negative ones are the standard ActiveX identities,
// such as -550 for Refresh. The sort reads the sign as part of the number, so the negative rows
// come first in both lists.
const char* kLvw[] = {
    "1 Usage rw I2",
    "2 Path rw String",
    "3 ID rw I4",
    "4 LastError rw I4",
    "5 HideColumnHeaders rw Bool",
    "6 AsOfTime rw Date",
    "7 ShowDeleted rw Bool",
    "8 ServerName rw String",
    "9 Context rw Object",
    "10 SelectedItem rw Object",
    "11 ItemCount ro I4",
    "12 SelectedItemIndex rw I4",
    "13 SelectedItemCount ro I4",
    "14 Header ro String",
    "15 Type rw I2",
    "16 Server rw Object",
    "17 HXServer rw Object",
    "18 IsBusy ro Bool",
    "19 GetState method I2 Index:I4",
    "20 GetIcon method I2 Index:I4",
    "21 FindItem method I4 Text:String",
    "22 ConnectAll method Bool Servers:String",
    "23 SetState method Void State:I2",
    "24 SetUsageContextAndColumnWidths method Void Usage:I2 Context:Object Widths:Variant",
    "25 FindItemUC method I4 Name:String",
    "26 Item indexed Object Index:I4",
    "27 ColumnWidth indexed I4 Column:I2",
    "28 Selected indexed Bool Index:I4",
    "29 ItemText indexed-ro String Index:I4",
    "30 ItemField indexed-ro String Index:I4 Column:I4",
    "-550 Refresh method Void",
    "-501 BackColor rw Color",
    "-513 ForeColor rw Color",
    "-512 Font rw Font",
    "-514 Enabled rw Bool",
    "-515 hWnd ro Handle",
    "-518 Caption rw String",
    "-520 Appearance rw I2",
};
// Click, DblClick, MouseDown and MouseUp keep standard negative numbers, while the list's own
// events start again at 1. Cancel is an I2Ref: the row pins the reference type as well as the
// name, since render writes both.
const char* kLvwEvents[] = {
    "-600 Click event Void",
    "-601 DblClick event Void",
    "-605 MouseDown event Void Button:I2 Shift:I2 x:I4 y:I4",
    "-607 MouseUp event Void Button:I2 Shift:I2 x:I4 y:I4",
    "1 ItemChanged event Void Index:I4",
    "2 ContextMenu event Void",
    "3 Changed event Void When:Date Code:I4 Number:R8 String:String",
    "4 ToolTip event Void Text:String",
    "5 QueryContinue event Void Cancel:I2Ref",
};

const char* kTvw[] = {
    "1 Path rw String",
    "2 AsOfTime rw Date",
    "3 ShowDeleted rw Bool",
    "4 ServerName rw String",
    "5 Server rw Object",
    "6 PP rw Object",
    "7 NodePath ro String",
    "8 NodeInfo ro I2",
    "9 HXServer rw Object",
    "10 Expand method Void",
    "11 Collapse method Void",
    "12 Select method Void Path:String",
    "-550 Refresh method Void",
    "-520 Appearance rw I2",
    "-501 BackColor rw Color",
    "-514 Enabled rw Bool",
    "-512 Font rw Font",
    "-513 ForeColor rw Color",
    "-515 hWnd ro Handle",
};
// Expanding and Expanded differ only in number and name, so exchanging their numbers shows up only
// in the compare of rows; the lookup by name and parameter count would accept it.
const char* kTvwEvents[] = {
    "-600 Click event Void",
    "-601 DblClick event Void",
    "1 Expanding event Void Expand:Bool",
    "2 Expanded event Void Expand:Bool",
};
// DaySchedule is an indexed property, so the control must offer it as a meta method with one
// parameter; a Qt property of that name would not count for served.
const char* kSch[] = {
    "1 Style rw I2",
    "2 ShowLabels rw Bool",
    "3 ThreeD rw Bool",
    "4 Intervals ro I2",
    "5 DaySchedule indexed String Index:I2",
    "-512 Font rw Font",
    "-514 Enabled rw Bool",
    "-513 ForeColor rw Color",
    "-501 BackColor rw Color",
    "-520 Appearance rw I2",
    "-515 hWnd ro Handle",
    "-504 BorderStyle rw I2",
    "-550 Refresh method Void",
};
const char* kSchEvents[] = {"-600 Click event Void"};
// This repeats kCalMembers of ax/axcaltable.cpp in text form, so a change there needs the same
// change here. WeekDay and Days are rw in both, hence the refused-put check leaves them out.
const char* kCal[] = {
    "1 Style rw I2",
    "2 ThreeD rw Bool",
    "3 WeekDay rw I2",
    "4 Days rw I2",
    "5 Month rw I2",
    "6 Year rw I2",
    "7 Day rw I2",
    "8 DateTime rw Date",
    "9 FigureWeekDay method Void d:I2 m:I2 y:I2",
    "-512 Font rw Font",
    "-501 BackColor rw Color",
    "-513 ForeColor rw Color",
};
const char* kCalEvents[] = {"-600 Click event Void", "-601 DblClick event Void"};
// Case counts: jobType, interval, cmd and destStore start with a small letter, and both the text
// compare and the property lookup tell it from a capital.
const char* kJobParams[] = {
    "1 jobType rw I2",
    "2 Flags rw I4",
    "3 interval rw I4",
    "4 cmd rw String",
    "5 DaysToKeepStatus rw I4",
    "6 destStore rw I4",
    "7 HoursBetweenCommit rw I4",
    "8 XActionSetting rw I4",
    "9 NetCapacity rw I4",
    "10 NetPercent rw I4",
    "11 ViewTime rw Date",
    "12 RedirectionPath rw String",
    "13 OriginalServer rw String",
    "14 RegFlags rw I4",
};
const char* kJob[] = {
    "1 Name rw String",
    "2 Destination ro Object",
    "3 Source ro Object",
    "4 Contact ro Object",
    "5 Started ro Date",
    "6 MainStatus ro String",
    "7 JobID ro I4",
    "8 Type ro I2",
    "9 State ro I2",
    "10 TypeName ro String",
    "11 StateName ro String",
    "12 JobParams ro Object",
    "13 CancelJob method Void",
    "14 Commit method Void",
    "15 IsSameJob method Bool Job:Object",
};
const char* kPolicy[] = {
    "1 ID ro I4",
    "2 PP ro Object",
    "3 Server ro Object",
    "4 Name rw String",
    "5 Flags rw I4",
    "6 JobParams rw Object",
    "7 Ruleset rw Object",
    "8 ScheduleID rw I4",
    "9 Schedule rw String",
    "10 RunNow method Void",
    "11 Modify method Bool",
    "12 Delete method Bool",
    "13 SwitchPolicies method Void Index1:I4 Index2:I4",
    "14 RePrioritize method Void",
    "15 DestroyList method Void",
    "16 ProtectAll method Object",
    "17 Create method Bool Rules:Object Sched:String",
    "18 Rule indexed Object Index:I2",
    "19 GroupMemberName indexed-ro String Index:I4",
    "20 GroupSize indexed-ro I4 makeHighest:Bool",
};
// POLookup and PPMappingCheck also exist in IAxServer, there as 51 and 79. Here PPMappingCheck has
// no Source parameter, so the two classes need methods with different parameter counts.
const char* kPair[] = {
    "1 ID ro I4",
    "2 PS ro Object",
    "3 TS ro Object",
    "4 State ro I4",
    "5 DriveMappings rw String",
    "6 IsDeleted ro Bool",
    "7 CreatePolicy method Object Name:String pType:I2",
    "8 POLookup method Object ID:I4",
    "9 MakePolicy method Object",
    "10 CreateEmptyPolicy method Object Name:String jobType:I2 destStore:I2",
    "11 PPMappingCheck method String mappings:String",
};
// Item is a method and not an indexed property, unlike Item of _DAxLvw, so its row allows no put.
// Parameter names count as well: CheckPPMappings wants PPair and CheckStrMappings wants strMap.
const char* kRuleset[] = {
    "1 Count ro I4",
    "2 Item method Object Index:I4",
    "3 Clear method Void",
    "4 Remove method Void Index:I4",
    "5 AddRule method Void Path:String Flags:I4",
    "6 SwitchRules method Void Index1:I4 Index2:I4",
    "7 ChangeRule method Void Index:I4 Path:String Flags:I4",
    "8 CheckSize method Bool",
    "9 CheckPPMappings method String PPair:Object",
    "10 CheckStrMappings method String strMap:String",
};
const char* kRule[] = {
    "1 Flags rw I4",
    "2 Path rw String",
};

const char* kTape[] = {
    "1 Label ro String",
    "2 CreationDate ro String",
    "3 LastWriteDate ro String",
    "4 LastUsedDate ro String",
    "5 TapeType ro String",
    "6 Capacity ro String",
    "7 IsLost ro Bool",
    "8 IsPermanent ro Bool",
    "9 LoadCount ro I4",
    "10 ErrorCount ro I4",
    "11 IsExpired ro Bool",
    "12 IsInRotation ro Bool",
    "13 Found method Void",
    "14 Import method Void",
    "15 Recycle method Void",
    "16 Lost method Void",
    "17 Permanent method Void",
};
// Recycle and Permanent are 15 and 17 in IAxTape but 2 and 3 here, so code that calls by number
// must know which of the two interfaces its object has.
const char* kTapeSet[] = {
    "1 IsPermanent ro Bool",
    "2 Recycle method Void",
    "3 Permanent method Void",
};
const char* kTapeAction[] = {
    "1 Details ro String",
    "2 SummaryInfo ro String",
    "3 Label ro String",
    "4 ActionType ro I4",
    "5 TapeType ro I4",
    "6 Item ro String",
    "7 Selected rw Bool",
    "8 Execute method Void",
};
// The quarter end has two indexed-ro rows, and SetQuarterEndDate is the one method that takes
// month and day together. Each indexed row lists its keys in order, so Bin comes before Quarter
// and Month.
const char* kRotationInfo[] = {
    "1 OverwriteOptions rw I4",
    "2 SetQuarterEndDate method Void Bin:I4 Quarter:I2 Month:I2 Day:I2",
    "3 ExpireType indexed I4 Bin:I4",
    "4 NumDaysToKeep indexed I4 Bin:I4",
    "5 NumMonthsToKeep indexed I4 Bin:I4",
    "6 NumQuartersToKeep indexed I4 Bin:I4",
    "7 QuarterEndMonth indexed-ro I2 Bin:I4 Quarter:I2",
    "8 QuarterEndDay indexed-ro I2 Bin:I4 Quarter:I2",
    "9 MonthEndDay indexed I2 Bin:I4 Month:I2",
};
const char* kAlert[] = {
    "1 Job ro Object",
    "2 Key ro I4",
    "3 RecID ro I4",
    "4 Code ro I4",
    "5 Status ro String",
    "6 Source ro String",
    "7 Time ro String",
    "8 Severity ro String",
    "9 Delete method Void",
};
const char* kAlertConfiguration[] = {
    "1 PossibleRedirections ro I4",
    "2 MAPIProfile rw String",
    "3 AlertItemCount ro I4",
    "4 MAPIUser ro String",
    "5 MAPIDomain ro String",
    "6 PossibleMAPIProfiles method String",
    "7 CopyFrom method Void Other:Object",
    "8 Save method Void",
    "9 Forget method Void",
    "10 SetMAPIUserCredentials method Void User:String Domain:String Password:String",
    "11 AlertItem indexed-ro Object Index:I4",
};
const char* kAlertItem[] = {
    "1 Description ro String",
    "2 Redirections rw I4",
    "3 MAPISendNames rw String",
    "4 NetSendNames rw String",
    "5 Changed ro Bool",
    "6 ID ro I4",
};
const char* kSMTPConfig[] = {
    "1 HostName rw String",
    "2 FromName rw String",
};
const char* kReportConfig[] = {
    "1 Flags rw I4",
    "2 MaxFileSize rw I4",
    "3 Pathname rw String",
    "4 RunTime rw I4",
    "5 ToList rw String",
};

// One row of the contract table: the interface name leads to the table under test, and rows holds
// the wanted text. The span takes its length from the array, so a row added to an array needs no
// count to be changed.
struct Expected {
    const char* itf;
    std::span<const char* const> rows;
    // Makes an object that implements it: its QMetaObject carries every
    // member (an event as its signal).
    std::function<QObject*()> make;
    // The interface identity of an object's interface (the controls'
    // are the type library's).
    const char* iid = nullptr;
};
// Returns a function that makes a T on each call and hands it to the caller to delete. The table
// below is built before main, when no QApplication exists yet, so it must hold makers and not
// objects: a widget such as CAxCal needs the application first. T must have a default constructor.
template <class T>
std::function<QObject*()> maker() {
    return [] { return static_cast<QObject*>(new T); };
}
// A control has two rows with the same maker, one for its members and one for its events, and no
// iid. The sixteen IAx rows carry a literal iid, a second check that does not depend on the type
// library. A new interface goes here and must also be known to axInterface and libraryIid, or the
// test stops at its name.
const Expected kInterfaces[] = {
    {"_DAxSys", kSys, maker<CAxSys>()},
    {"_DAxSysEvents", kSysEvents, maker<CAxSys>()},
    {"IAxServer", kServer, maker<CAxServer>(), "{48BCF9B4-3CC5-11D0-AE58-00A0249C52FC}"},
    {"_DAxLvw", kLvw, maker<CAxLvw>()},
    {"_DAxLvwEvents", kLvwEvents, maker<CAxLvw>()},
    {"_DAxTvw", kTvw, maker<CAxTvw>()},
    {"_DAxTvwEvents", kTvwEvents, maker<CAxTvw>()},
    {"_DAxSch", kSch, maker<CAxSch>()},
    {"_DAxSchEvents", kSchEvents, maker<CAxSch>()},
    {"_DAxCal", kCal, maker<CAxCal>()},
    {"_DAxCalEvents", kCalEvents, maker<CAxCal>()},
    {"IAxJobParams", kJobParams, maker<CAxJobParams>(), "{E01DEDA1-57A6-11D0-841E-C68DE0000000}"},
    {"IAxJob", kJob, maker<CAxJob>(), "{80B14A60-5C8D-11D0-8423-F0B46D000000}"},
    {"IAxPolicy", kPolicy, maker<CAxPolicy>(), "{6EDC88A0-5314-11D0-8417-586E96000000}"},
    {"IAxPlatformPair", kPair, maker<CAxPlatformPair>(), "{78A22C30-4669-11D0-8400-42B8AB000000}"},
    {"IAxRuleset", kRuleset, maker<CAxRuleset>(), "{E01DEDA3-57A6-11D0-841E-C68DE0000000}"},
    {"IAxRule", kRule, maker<CAxRule>(), "{0C2FD570-7153-11D0-8445-B0CA22000000}"},
    {"IAxTape", kTape, maker<CAxTape>(), "{4D9CA37C-E387-11D1-A3BA-00A0243D4EF5}"},
    {"IAxTapeSet", kTapeSet, maker<CAxTapeSet>(), "{403E2DAF-E8F3-11D1-A3C0-00A0243D4EF5}"},
    {"IAxTapeAction", kTapeAction, maker<CAxTapeAction>(), "{EED5F857-0C33-11D2-A3F2-00A0243D4EF5}"},
    {"IAxRotationInfo", kRotationInfo, maker<CAxRotationInfo>(), "{E77365B4-E42B-11D1-A3BA-00A0243D4EF5}"},
    {"IAxAlert", kAlert, maker<CAxAlert>(), "{67DC5622-9B08-11D0-AEC7-00A0249C52FC}"},
    {"IAxAlertConfiguration", kAlertConfiguration, maker<CAxAlertConfiguration>(),
     "{070C8E93-83E2-11D1-863A-204C4F4F5020}"},
    {"IAxAlertItem", kAlertItem, maker<CAxAlertItem>(), "{070C8E96-83E2-11D1-863A-204C4F4F5020}"},
    {"IAxSMTPConfig", kSMTPConfig, maker<CAxSMTPConfig>(), "{F8C97D56-5A12-11D2-BF54-00C04F794C68}"},
    {"IAxReportConfig", kReportConfig, maker<CAxReportConfig>(), "{FFC0B19D-2261-11D2-BF2A-00C04F794C68}"},
};

// Gives the word that the expected rows use for a kind. There is no default label, so a compiler
// that warns about unhandled enumerators can point at a new kind.
const char* kindName(AxKind k) {
    switch (k) {
    case AxKind::Method: return "method";
    case AxKind::PropRW: return "rw";
    case AxKind::PropRO: return "ro";
    case AxKind::PropWO: return "wo";
    case AxKind::IndexedRW: return "indexed";
    case AxKind::IndexedRO: return "indexed-ro";
    case AxKind::Event: return "event";
    }
    return "?";
}

// The spelling must match the expected rows letter for letter, because the compare is on text. The
// Ref types are apart from their plain ones, so a parameter that turns from I4 into I4Ref changes
// the row.
const char* typeName(AxType t) {
    switch (t) {
    case AxType::Void: return "Void";
    case AxType::Bool: return "Bool";
    case AxType::I2: return "I2";
    case AxType::I4: return "I4";
    case AxType::Date: return "Date";
    case AxType::String: return "String";
    case AxType::Object: return "Object";
    case AxType::Variant: return "Variant";
    case AxType::Color: return "Color";
    case AxType::Font: return "Font";
    case AxType::Handle: return "Handle";
    case AxType::StringRef: return "StringRef";
    case AxType::I2Ref: return "I2Ref";
    case AxType::I4Ref: return "I4Ref";
    case AxType::DateRef: return "DateRef";
    case AxType::R8: return "R8";
    }
    return "?";
}

// Writes a table member in the form of the expected rows. FigureWeekDay, number 9 with three I2
// parameters, becomes "9 FigureWeekDay method Void d:I2 m:I2 y:I2"; a member without parameters
// ends after its type, with no space behind it.
std::string render(const AxMember& m) {
    std::string s = std::to_string(m.dispid) + " " + m.name + " " + kindName(m.kind) + " " + typeName(m.type);
    for (const AxParam& p : m.params)
        s += std::string(" ") + p.name + ":" + typeName(p.type);
    return s;
}

// The QMetaObject member a table row is served by.
bool served(const QMetaObject* mo, const AxMember& m) {
    if (m.kind == AxKind::PropRW || m.kind == AxKind::PropRO || m.kind == AxKind::PropWO)
        return mo->indexOfProperty(m.name) >= 0;
    // Methods, indexed properties and events all land here, as signals are meta methods too. The
    // search covers inherited methods, and compares name and parameter count but not the parameter
    // types. Overloads are passed over until one fits.
    for (int i = 0; i < mo->methodCount(); ++i)
        if (mo->method(i).name() == m.name && mo->method(i).parameterCount() == int(m.params.size()))
            return true;
    return false;
}

class AxContract : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so that the application exists by the time the
    // tests make controls.
    static void SetUpTestSuite() {
        krtest::qtApp("axcontract_test");
    }
};

// The identity an interface's table carries is the type library's.
const char* libraryIid(const char* itf) {
    // Each control entry carries two identities, one for its members and one for its events, so
    // both names are tried: _DAxCal gives the first, _DAxCalEvents the second.
    for (const AxControlCoclass& c : axControlCoclasses()) {
        if (std::strcmp(c.dispatch, itf) == 0)
            return c.dispatchIid;
        if (std::strcmp(c.events, itf) == 0)
            return c.eventsIid;
    }
    for (const AxObjectCoclass& o : axObjectCoclasses())
        if (std::strcmp(o.dispatch, itf) == 0)
            return o.iid;
    // The caller must test for this before comparing, as a null result means the type library does
    // not know the name.
    return nullptr;
}

// Takes each interface through four steps: find its table, compare its identity, compare its rows
// as sorted text, then make an object and check that its class serves every row. An unknown table
// or identity ends the whole test, since the steps after it use the pointer.
TEST_F(AxContract, MemberTablesAreTheDesignedOnes) {
    for (const Expected& e : kInterfaces) {
        const AxInterface* itf = axInterface(QString::fromLatin1(e.itf));
        ASSERT_NE(itf, nullptr) << e.itf;
        ASSERT_NE(libraryIid(e.itf), nullptr) << e.itf;
        EXPECT_STREQ(itf->iid, libraryIid(e.itf)) << e.itf;
        // The console binds by identity: the order of a table's rows is
        // not part of the contract.
        std::vector<std::string> got, want(e.rows.begin(), e.rows.end());
        for (const AxMember& m : itf->members)
            got.push_back(render(m));
        // stol stops at the first space, so "-550 Refresh method Void" sorts as -550 and 9 comes
        // before 10, which plain text order would turn round. The whole text is the second key:
        // rows with the same number then fall in the same order in both lists.
        const auto byDispid = [](const std::string& a, const std::string& b) {
            return std::make_pair(std::stol(a), a) < std::make_pair(std::stol(b), b);
        };
        std::sort(got.begin(), got.end(), byDispid);
        std::sort(want.begin(), want.end(), byDispid);
        // Equal only when length and every row agree, so an absent, extra, doubled or changed
        // member fails here.
        EXPECT_EQ(got, want) << e.itf;
        if (e.iid) {
            EXPECT_STREQ(itf->iid, e.iid);
        }
        // Every row is served by the implementing class; a read-only
        // property refuses a put.
        std::unique_ptr<QObject> object(e.make());
        // The first member decides for the whole table, as a table holds either events or other
        // members. The empty check comes first because front() on an empty list is not allowed.
        const bool events = !itf->members.empty() && itf->members.front().kind == AxKind::Event;
        if (!events) {
            // The same address is wanted, not just equal content. Event tables are left out,
            // because axInterfaceOf is asked for the interface an object is called through.
            EXPECT_EQ(axInterfaceOf(object.get()), itf) << e.itf;
        }
        for (const AxMember& m : itf->members) {
            // The meta object is that of the made class, so a row added to a table without its
            // property, method or signal fails here by name.
            EXPECT_TRUE(served(object->metaObject(), m)) << e.itf << ": " << m.name;
            if (m.kind == AxKind::PropRO) {
                // The value 1 goes to String and Object properties alike: the expected refusal is
                // the same whatever the type of the property.
                EXPECT_EQ(axDispatch(object.get(), m.dispid, AxPut, {1}).hr, kAxSetNotSupported)
                    << e.itf << ": " << m.name;
            }
        }
    }
}

// Puts concrete values behind the general table: BuildNumber and FullName refuse a put, and an
// object's class identity or class name makes no control.
TEST_F(AxContract, ReadOnlyAndObjectsMadeByIdentityOnly) {
    CAxSys sys;
    EXPECT_EQ(axDispatch(&sys, 2, AxPut, {5}).hr, kAxSetNotSupported);
    // Reading after the refused put shows that the 5 was not stored.
    EXPECT_EQ(axDispatch(&sys, 2, AxGet).value.toInt(), 0);
    EXPECT_EQ(axDispatch(&sys, 3, AxGet).value.toString(), "V2.2.1 Build 1545-0");
    EXPECT_EQ(axDispatch(&sys, 4, AxGet).value.toString(), "V2.2.1 Build 1545-0");
    CAxServer server;
    EXPECT_EQ(axDispatch(&server, 26, AxPut, {QString("x")}).hr, kAxSetNotSupported);
    // Controls by ProgID; an object's class identity or interface makes nothing.
    std::unique_ptr<QObject> made(createControl("KR.AxSysCtrl.1"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(axInterfaceOf(made.get())->name, std::string("_DAxSys"));
    for (const AxObjectCoclass& o : axObjectCoclasses()) {
        // Each object is tried by class identity and by class name, and both must give null.
        // Objects are handed out by members instead, such as JobParams and Ruleset of _DAxSys.
        EXPECT_EQ(createControl(o.clsid), nullptr) << o.coclass;
        EXPECT_EQ(createControl(o.coclass), nullptr) << o.coclass;
    }
}

TEST_F(AxContract, TypeLibraryIdentities) {
    EXPECT_STREQ(axLib().name, "AXLib");
    EXPECT_STREQ(axLib().libid, "{94CB9F6A-3CC3-11D0-AE58-00A0249C52FC}");
    EXPECT_EQ(axLib().major, 2);
    EXPECT_EQ(axLib().minor, 0);
    // 0x0409 is the Windows language identifier for US English.
    EXPECT_EQ(axLib().locale, 0x0409u);
    // Columns are class name, class identity, ProgID and user type. The order of the rows matters,
    // as it gives the userTypeId: AxSys is 1 and AxCal is 5.
    const char* controls[][4] = {
        {"AxSys", "{94CB9F6D-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxSysCtrl.1", "Korrind Systems sys Control"},
        {"AxLvw", "{94CB9F71-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxLvwCtrl.1", "Korrind Systems lvw Control"},
        {"AxTvw", "{94CB9F75-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxTvwCtrl.1", "Korrind Systems tvw Control"},
        {"AxSch", "{94CB9F79-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxSchCtrl.1", "Korrind Systems sch Control"},
        {"AxCal", "{D527EC16-CB3A-11D1-BBB9-00AA003F5481}", "KR.AxCal.1", "Korrind Systems cal Control"},
    };
    // The loop indexes both tables with one counter, so a different length has to end the test
    // first.
    ASSERT_EQ(axControlCoclasses().size(), std::size(controls));
    for (size_t i = 0; i < std::size(controls); ++i) {
        const AxControlCoclass& c = axControlCoclasses()[i];
        EXPECT_STREQ(c.coclass, controls[i][0]);
        EXPECT_STREQ(c.clsid, controls[i][1]);
        EXPECT_STREQ(c.progId, controls[i][2]);
        EXPECT_STREQ(c.userType, controls[i][3]);
        EXPECT_EQ(c.userTypeId, int(i + 1));
    }
    // The expected help text ends in the control's user type, so the two have to change together;
    // index 1 is AxLvw and index 0 AxSys.
    EXPECT_EQ(axDispatchHelp(axControlCoclasses()[1]), "Dispatch interface for Korrind Systems lvw Control");
    EXPECT_EQ(axEventsHelp(axControlCoclasses()[0]), "Event interface for Korrind Systems sys Control");
    // The sixteen objects: class and interface identities differ, and
    // none is a control's.
    EXPECT_EQ(axObjectCoclasses().size(), 16u);
    // A set keeps a repeated identity once, so any clash between objects and controls makes it
    // smaller than the number of insertions.
    std::set<std::string> ids;
    for (const AxObjectCoclass& o : axObjectCoclasses()) {
        ids.insert(o.clsid);
        ids.insert(o.iid);
    }
    for (const AxControlCoclass& c : axControlCoclasses())
        for (const char* id : {c.clsid, c.dispatchIid, c.eventsIid})
            ids.insert(id);
    // Sixteen objects give two identities each and five controls three each: 32 + 15 = 47. A new
    // object or control changes this sum.
    EXPECT_EQ(ids.size(), 16u * 2 + 5 * 3);
    EXPECT_STREQ(axObjectCoclasses()[0].clsid, "{48BCF9B5-3CC5-11D0-AE58-00A0249C52FC}");
    // The last entry holds the interface identity of IAxSMTPConfig, although kInterfaces ends with
    // IAxReportConfig: the library has its own order.
    EXPECT_STREQ(axObjectCoclasses()[15].iid, "{F8C97D56-5A12-11D2-BF54-00C04F794C68}");
}

// The module and the fifteen enumerations in their designed order (their
// member identities count from 0x40000000 in that order).
const char* const kConstantGroups[][2] = {
    {"krConstants",
      "krProduct=Quillbank;krApplication=Quillbank Management Console;krSubdirs=1;krExclude=2;"
      "krWildCard=4;krDisabled=1;krCancelled=2;krRunToCompletion=1;krGroup=2;krNoPrescan=4;"
      "krSyrFdDist=8;krMaxShallows=4;krMaxPathName=260;krConfigured=1;krNoRestart=2;krAutoStandin=4;"
      "krAuthError=1;krAuthWaiting=2;krAuthFromServer=4;krAuthFromDefault=8;krAuthSaveServer=1;"
      "krAuthSaveDefault=2;krNTFSVolume=1;krHasChildren=2;krHasFiles=4;krRedirectionEventLog=1;"
      "krRedirectionSNMP=2;krRedirectionNetSend=4;krRedirectionMAPI=8;krRotationLastDay=65535;"
      "krUnknownTapes=1;krVendorTapes=2;krRestoreOverwriteIfNewer=1;krRestoreOverwriteNever=2;"
      "krRestoreOverwriteAlways=4;krRestoreAutoRenameTarget=8;krRestoreKeepDirs=16;"
      "krRestoreNoPrescan=32;krRestoreLogEach=64;krRestoreAutoRenameSource=128;"
      "krRestoreOverwriteOnReboot=256;krRestoreScanDeleted=512;krReportRunEmailSupport=1;"
      "krReportParamPrepend=1;krReportParamNoSendIfNormal=2;krReportParamIncludeTapeQueueStatus=4;"
      "krReportParamWriteFile=8;krStatusPercentComplete=1;krStatusTimeToCompletion=2;"
      "krStatusElapsedTime=4;krStatusPrescanObjectsScanned=8;krStatusPercentObjects=16;"
      "krStatusPercentBytes=32;krStatusCompleteProgress=64;krStatusCompletionEstimate=128;"
      "krStatusTransferRate=256;krStatusCurrentObject=512;krStatusByteCount=1024;"
      "krStatusReplicationPath=2048;krStatusUpdateFilePath=4096;krStatusJanitorStage=8192;"
      "krStatusScriptRunning=16384;krMapIndexRegistry=26"},
    {"krUsageConstants",
      "krUsageServers=0;krUsagePServers=1;krUsageAllServers=2;krUsagePPairs=3;krUsagePolicy=4;"
      "krUsageJobs=5;krUsageHistoricJobs=6;krUsageRules=7;krUsageFiles=8;krUsageAlerts=9;"
      "krUsageStatus=10;krUsageJobLog=11;krUsageServices=12;krUsageDSPairs=13;krUsageSimpleAlerts=14;"
      "krUsageTapes=15;krUsageTapeSets=16;krUsageTapeActions=17;krUsageOnLineTapes=18;"
      "krUsageReport=19;krUsageUnexpiredTapes=20;krUsageTapeDetails=21;krUsageCatalogFiles=22;"
      "krUsageScripts=23"},
    {"krStateConstants",
      "krStateUnregistered=1;krStateUp=2;krStateDown=3;krStateStandin=4;krStateStandinUp=5"},
    {"krModeConstants",
      "krModeTransparent=1;krModeNonTransparent=2;krModeEither=3"},
    {"krJobTypeConstants",
      "krJobTypeAllTypes=0;krJobTypeScanReplicationType=1;krJobTypeDynamicReplicationType=2;"
      "krJobTypeScanWithIntervalType=3;krJobTypeScriptType=4;krJobTypeJanitorType=5;"
      "krJobTypeTestType=6;krJobTypeRestoreType=7;krJobTypeImportType=8;krJobTypeMediaCompactType=9;"
      "krJobTypeRegistryReplication=10;krJobTypeRegistryRestore=11;krJobTypeActiveDirReplication=12;"
      "krJobTypeActiveDirRestore=13"},
    {"krJobStateConstants",
      "krJobStateInvalid=0;krJobStateStarting=1;krJobStateRunning=2;krJobStateCanceling=3;"
      "krJobStateCanceled=4;krJobStateExpiring=5;krJobStateExpired=6;krJobStateAborting=7;"
      "krJobStateAborted=8;krJobStateResuming=9;krJobStatePausing=10;krJobStatePaused=11;"
      "krJobStateCompleted=12;krJobStateCompletedErrors=13;krJobStateDisconnected=14;"
      "krJobStateCrashed=15"},
    {"krStoreConstants",
      "krNTStore=1;krHXStore=2"},
    {"krXActionConstants",
      "krXAWriteOrder=1;krXAClose=2;krXAExternal=3"},
    {"krExpirationTypeConstants",
      "krUseGFS=0;krExpireWhenNeeded=1;krRetainNone=2"},
    {"krRotationBinTypeConstants",
      "krLegacy=1;krOffsite=2"},
    {"krTapeTypeConstants",
      "krDataTypeBlank=0;krDataTypeActive=1;krDataTypeHistory=2;krDataTypeOffsite=3;"
      "krDataTypeCleaning=4;krDataTypeExpired=5;krDataTypeOtherVendor=6;krDataTypeUnknown=7;"
      "krDataTypeEmpty=8;krDataTypeUnusable=9;krDataTypeAll=13"},
    {"krTapeActionTypeConstants",
      "krTapeActionTypeInsert=1;krTapeActionTypeRemove=2"},
    {"krRecoveryStateConstants",
      "krDRStateNone=1;krDRStateNotRestoring=2;krDRStateScanningFast=3;krDRStateScanningSlow=4;"
      "krDRStateScanningExhaustive=5;krDRStateDeleting=6;krDRStateRestoring=7"},
    {"krPolicyEnableTypeConstants",
      "krPolicyEnable=1;krPolicyDisable=2;krPolicyEnableAfterImport=3"},
    {"krRestoreStageConstants",
      "krDRStageNone=0;krDRStageLoading=1;krDRStageSeeking=2;krDRStageRestoring=3;"
      "krDRStageUnloading=4;krDRStageComplete=5"},
    {"krDRScanTypeConstants",
      "krDRScanFast=1;krDRScanSlow=2;krDRScanExhaustive=3"},
};

// Compares names, values and order of all constants by turning each group into one line of text.
// Moving a constant within its group fails even when its value stays, because the member
// identities follow the order.
TEST_F(AxContract, ConstantsAndEnumerations) {
    // Builds the form used in kConstantGroups, as in krNTStore=1;krHXStore=2, with no semicolon at
    // the end.
    auto join = [](std::span<const AxConstant> members) {
        QStringList parts;
        for (const AxConstant& c : members)
            parts << QString("%1=%2").arg(c.name, c.value.toString());
        return parts.join(';').toStdString();
    };
    // Row 0 is the module, which axEnumerations does not list, hence the 1: fifteen enumerations
    // and the module make 16 rows. Without a match the index i + 1 below could run past the table.
    ASSERT_EQ(axEnumerations().size() + 1, std::size(kConstantGroups));
    EXPECT_STREQ(kConstantGroups[0][0], "krConstants");
    EXPECT_EQ(join(axModuleConstants()), kConstantGroups[0][1]);
    for (size_t i = 0; i < axEnumerations().size(); ++i) {
        EXPECT_STREQ(axEnumerations()[i].name, kConstantGroups[i + 1][0]);
        EXPECT_EQ(join(axEnumerations()[i].members), kConstantGroups[i + 1][1]);
    }
    // A lookup by name alone reaches both enumeration members and module constants. krDataTypeAll
    // is 13 although it follows 9, so a value cannot be taken from the position.
    EXPECT_EQ(axConstant("krDataTypeAll").toInt(), 13);
    EXPECT_EQ(axConstant("krApplication").toString(), "Quillbank Management Console");
    // An unknown name gives an invalid value and not a zero, which a real constant such as
    // krUseGFS has.
    EXPECT_FALSE(axConstant("krNoSuch").isValid());
}

} // namespace
