/*
 * Holds the type library's description as constant tables: the library itself, its control and
 * object classes, loose module constants and named enumerations. The accessors at the end hand out
 * these tables without copying them, and two helpers build the help text of a control's interfaces
 * from its short name. axConstant resolves a constant's name to its value by searching the module
 * constants first and then each enumeration in the order of kEnumerations. The ids, names and
 * numbers are what outside callers bind to, so existing entries should keep their values.
 */
#include "axtypelib.h"

#include <csignal>

namespace ax {
namespace {

const AxLibAttributes kLib{"AXLib", "{94CB9F6A-3CC3-11D0-AE58-00A0249C52FC}", 2, 0, 0x0409,
                           "Korrind Systems ActiveX Controls"};

// Each row ties a control class to its dispatch interface, its event interface and its ProgID,
// each interface name followed by its own id. The AxTvw row must agree with the ids registered in
// ax/axtvwtable.cpp. The short name, such as "tvw", is what axDispatchHelp and axEventsHelp insert
// into their text.
const AxControlCoclass kControls[] = {
    {"AxSys", "{94CB9F6D-3CC3-11D0-AE58-00A0249C52FC}", "_DAxSys", "{94CB9F6B-3CC3-11D0-AE58-00A0249C52FC}",
     "_DAxSysEvents", "{94CB9F6C-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxSysCtrl.1", 1, "Korrind Systems sys Control",
     "sys", "CAxSys"},
    {"AxLvw", "{94CB9F71-3CC3-11D0-AE58-00A0249C52FC}", "_DAxLvw", "{94CB9F6F-3CC3-11D0-AE58-00A0249C52FC}",
     "_DAxLvwEvents", "{94CB9F70-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxLvwCtrl.1", 2, "Korrind Systems lvw Control",
     "lvw", "CAxLvw"},
    {"AxTvw", "{94CB9F75-3CC3-11D0-AE58-00A0249C52FC}", "_DAxTvw", "{94CB9F73-3CC3-11D0-AE58-00A0249C52FC}",
     "_DAxTvwEvents", "{94CB9F74-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxTvwCtrl.1", 3, "Korrind Systems tvw Control",
     "tvw", "CAxTvw"},
    {"AxSch", "{94CB9F79-3CC3-11D0-AE58-00A0249C52FC}", "_DAxSch", "{94CB9F77-3CC3-11D0-AE58-00A0249C52FC}",
     "_DAxSchEvents", "{94CB9F78-3CC3-11D0-AE58-00A0249C52FC}", "KR.AxSchCtrl.1", 4, "Korrind Systems sch Control",
     "sch", "CAxSch"},
    // The calendar's ProgID has no "Ctrl" in it.
    {"AxCal", "{D527EC16-CB3A-11D1-BBB9-00AA003F5481}", "_DAxCal", "{D527EC14-CB3A-11D1-BBB9-00AA003F5481}",
     "_DAxCalEvents", "{D527EC15-CB3A-11D1-BBB9-00AA003F5481}", "KR.AxCal.1", 5, "Korrind Systems cal Control", "cal",
     "CAxCal"},
};

// These rows carry one interface each, and neither an event interface nor a ProgID, unlike the
// controls above.
const AxObjectCoclass kObjects[] = {
    {"AxServer", "{48BCF9B5-3CC5-11D0-AE58-00A0249C52FC}", "IAxServer", "{48BCF9B4-3CC5-11D0-AE58-00A0249C52FC}",
     "CAxServer"},
    {"AxPlatformPair", "{78A22C31-4669-11D0-8400-42B8AB000000}", "IAxPlatformPair",
     "{78A22C30-4669-11D0-8400-42B8AB000000}", "CAxPlatformPair"},
    {"AxPolicy", "{6EDC88A1-5314-11D0-8417-586E96000000}", "IAxPolicy", "{6EDC88A0-5314-11D0-8417-586E96000000}",
     "CAxPolicy"},
    {"AxJobParams", "{E01DEDA2-57A6-11D0-841E-C68DE0000000}", "IAxJobParams",
     "{E01DEDA1-57A6-11D0-841E-C68DE0000000}", "CAxJobParams"},
    {"AxRuleset", "{E01DEDA4-57A6-11D0-841E-C68DE0000000}", "IAxRuleset", "{E01DEDA3-57A6-11D0-841E-C68DE0000000}",
     "CAxRuleset"},
    {"AxJob", "{80B14A61-5C8D-11D0-8423-F0B46D000000}", "IAxJob", "{80B14A60-5C8D-11D0-8423-F0B46D000000}", "CAxJob"},
    {"AxRule", "{0C2FD571-7153-11D0-8445-B0CA22000000}", "IAxRule", "{0C2FD570-7153-11D0-8445-B0CA22000000}",
     "CAxRule"},
    {"AxAlert", "{67DC5623-9B08-11D0-AEC7-00A0249C52FC}", "IAxAlert", "{67DC5622-9B08-11D0-AEC7-00A0249C52FC}",
     "CAxAlert"},
    {"AxAlertConfiguration", "{070C8E95-83E2-11D1-863A-204C4F4F5020}", "IAxAlertConfiguration",
     "{070C8E93-83E2-11D1-863A-204C4F4F5020}", "CAxAlertConfiguration"},
    {"AxAlertItem", "{070C8E98-83E2-11D1-863A-204C4F4F5020}", "IAxAlertItem",
     "{070C8E96-83E2-11D1-863A-204C4F4F5020}", "CAxAlertItem"},
    {"AxTape", "{4D9CA37F-E387-11D1-A3BA-00A0243D4EF5}", "IAxTape", "{4D9CA37C-E387-11D1-A3BA-00A0243D4EF5}",
     "CAxTape"},
    {"AxRotationInfo", "{E77365C2-E42B-11D1-A3BA-00A0243D4EF5}", "IAxRotationInfo",
     "{E77365B4-E42B-11D1-A3BA-00A0243D4EF5}", "CAxRotationInfo"},
    {"AxTapeSet", "{403E2DBE-E8F3-11D1-A3C0-00A0243D4EF5}", "IAxTapeSet", "{403E2DAF-E8F3-11D1-A3C0-00A0243D4EF5}",
     "CAxTapeSet"},
    {"AxTapeAction", "{EED5F867-0C33-11D2-A3F2-00A0243D4EF5}", "IAxTapeAction",
     "{EED5F857-0C33-11D2-A3F2-00A0243D4EF5}", "CAxTapeAction"},
    {"AxReportConfig", "{FFC0B1AD-2261-11D2-BF2A-00C04F794C68}", "IAxReportConfig",
     "{FFC0B19D-2261-11D2-BF2A-00C04F794C68}", "CAxReportConfig"},
    {"AxSMTPConfig", "{F8C97D65-5A12-11D2-BF54-00C04F794C68}", "IAxSMTPConfig",
     "{F8C97D56-5A12-11D2-BF54-00C04F794C68}", "CAxSMTPConfig"},
};

// Values repeat between groups (krExclude, krCancelled and krGroup are all 2), so a number means
// something only within its own group. The krRestore and krStatus groups use single bits that can
// be combined: 2 + 16 = 18 can only be krRestoreOverwriteNever with krRestoreKeepDirs. The first
// two entries are strings, which is why axConstant returns a QVariant. krNTFSVolume, krHasChildren
// and krHasFiles match the node words in ax/axtvwfill.cpp, where a volume that is not FAT gets 6 |
// 1 = 7.
const AxConstant kModule[] = {
    {"krProduct", QStringLiteral("Quillbank")},
    {"krApplication", QStringLiteral("Quillbank Management Console")},
    {"krSubdirs", 1},
    {"krExclude", 2},
    {"krWildCard", 4},
    {"krDisabled", 1},
    {"krCancelled", 2},
    {"krRunToCompletion", 1},
    {"krGroup", 2},
    {"krNoPrescan", 4},
    {"krSyrFdDist", 8},
    {"krMaxShallows", 4},
    {"krMaxPathName", 260},
    {"krConfigured", 1},
    {"krNoRestart", 2},
    {"krAutoStandin", 4},
    {"krAuthError", 1},
    {"krAuthWaiting", 2},
    {"krAuthFromServer", 4},
    {"krAuthFromDefault", 8},
    {"krAuthSaveServer", 1},
    {"krAuthSaveDefault", 2},
    {"krNTFSVolume", 1},
    {"krHasChildren", 2},
    {"krHasFiles", 4},
    {"krRedirectionEventLog", 1},
    {"krRedirectionSNMP", 2},
    {"krRedirectionNetSend", 4},
    {"krRedirectionMAPI", 8},
    {"krRotationLastDay", 65535},
    {"krUnknownTapes", 1},
    {"krVendorTapes", 2},
    {"krRestoreOverwriteIfNewer", 1},
    {"krRestoreOverwriteNever", 2},
    {"krRestoreOverwriteAlways", 4},
    {"krRestoreAutoRenameTarget", 8},
    {"krRestoreKeepDirs", 16},
    {"krRestoreNoPrescan", 32},
    {"krRestoreLogEach", 64},
    {"krRestoreAutoRenameSource", 128},
    {"krRestoreOverwriteOnReboot", 256},
    {"krRestoreScanDeleted", 512},
    {"krReportRunEmailSupport", 1},
    {"krReportParamPrepend", 1},
    {"krReportParamNoSendIfNormal", 2},
    {"krReportParamIncludeTapeQueueStatus", 4},
    {"krReportParamWriteFile", 8},
    {"krStatusPercentComplete", 1},
    {"krStatusTimeToCompletion", 2},
    {"krStatusElapsedTime", 4},
    {"krStatusPrescanObjectsScanned", 8},
    {"krStatusPercentObjects", 16},
    {"krStatusPercentBytes", 32},
    {"krStatusCompleteProgress", 64},
    {"krStatusCompletionEstimate", 128},
    {"krStatusTransferRate", 256},
    {"krStatusCurrentObject", 512},
    {"krStatusByteCount", 1024},
    {"krStatusReplicationPath", 2048},
    {"krStatusUpdateFilePath", 4096},
    {"krStatusJanitorStage", 8192},
    {"krStatusScriptRunning", 16384},
    {"krMapIndexRegistry", 26},
};

// Consecutive numbers from 0, not bits, so they cannot be combined: 1 | 2 would read as
// krUsagePPairs.
const AxConstant kUsageConstants[] = {
    {"krUsageServers", 0},
    {"krUsagePServers", 1},
    {"krUsageAllServers", 2},
    {"krUsagePPairs", 3},
    {"krUsagePolicy", 4},
    {"krUsageJobs", 5},
    {"krUsageHistoricJobs", 6},
    {"krUsageRules", 7},
    {"krUsageFiles", 8},
    {"krUsageAlerts", 9},
    {"krUsageStatus", 10},
    {"krUsageJobLog", 11},
    {"krUsageServices", 12},
    {"krUsageDSPairs", 13},
    {"krUsageSimpleAlerts", 14},
    {"krUsageTapes", 15},
    {"krUsageTapeSets", 16},
    {"krUsageTapeActions", 17},
    {"krUsageOnLineTapes", 18},
    {"krUsageReport", 19},
    {"krUsageUnexpiredTapes", 20},
    {"krUsageTapeDetails", 21},
    {"krUsageCatalogFiles", 22},
    {"krUsageScripts", 23},
};

// Numbering starts at 1, so a zero matches no named state.
const AxConstant kStateConstants[] = {
    {"krStateUnregistered", 1},
    {"krStateUp", 2},
    {"krStateDown", 3},
    {"krStateStandin", 4},
    {"krStateStandinUp", 5},
};

// krModeEither equals the other two combined, 1 | 2 = 3.
const AxConstant kModeConstants[] = {
    {"krModeTransparent", 1},
    {"krModeNonTransparent", 2},
    {"krModeEither", 3},
};

// Zero stands for all types here, so it is no type of its own.
const AxConstant kJobTypeConstants[] = {
    {"krJobTypeAllTypes", 0},
    {"krJobTypeScanReplicationType", 1},
    {"krJobTypeDynamicReplicationType", 2},
    {"krJobTypeScanWithIntervalType", 3},
    {"krJobTypeScriptType", 4},
    {"krJobTypeJanitorType", 5},
    {"krJobTypeTestType", 6},
    {"krJobTypeRestoreType", 7},
    {"krJobTypeImportType", 8},
    {"krJobTypeMediaCompactType", 9},
    {"krJobTypeRegistryReplication", 10},
    {"krJobTypeRegistryRestore", 11},
    {"krJobTypeActiveDirReplication", 12},
    {"krJobTypeActiveDirRestore", 13},
};

// Zero is a named value here, krJobStateInvalid, so looking it up gives a valid QVariant holding
// 0, unlike an unknown name.
const AxConstant kJobStateConstants[] = {
    {"krJobStateInvalid", 0},
    {"krJobStateStarting", 1},
    {"krJobStateRunning", 2},
    {"krJobStateCanceling", 3},
    {"krJobStateCanceled", 4},
    {"krJobStateExpiring", 5},
    {"krJobStateExpired", 6},
    {"krJobStateAborting", 7},
    {"krJobStateAborted", 8},
    {"krJobStateResuming", 9},
    {"krJobStatePausing", 10},
    {"krJobStatePaused", 11},
    {"krJobStateCompleted", 12},
    {"krJobStateCompletedErrors", 13},
    {"krJobStateDisconnected", 14},
    {"krJobStateCrashed", 15},
};

const AxConstant kStoreConstants[] = {
    {"krNTStore", 1},
    {"krHXStore", 2},
};

const AxConstant kXActionConstants[] = {
    {"krXAWriteOrder", 1},
    {"krXAClose", 2},
    {"krXAExternal", 3},
};

// Zero is a real choice here, krUseGFS, and must not be read as "not set".
const AxConstant kExpirationTypeConstants[] = {
    {"krUseGFS", 0},
    {"krExpireWhenNeeded", 1},
    {"krRetainNone", 2},
};

const AxConstant kRotationBinTypeConstants[] = {
    {"krLegacy", 1},
    {"krOffsite", 2},
};

// The numbers jump from 9 to 13, leaving 10 to 12 without a name. krDataTypeAll is a separate
// value, not a union of bits: 13 does not contain krDataTypeHistory, which is 2.
const AxConstant kTapeTypeConstants[] = {
    {"krDataTypeBlank", 0},
    {"krDataTypeActive", 1},
    {"krDataTypeHistory", 2},
    {"krDataTypeOffsite", 3},
    {"krDataTypeCleaning", 4},
    {"krDataTypeExpired", 5},
    {"krDataTypeOtherVendor", 6},
    {"krDataTypeUnknown", 7},
    {"krDataTypeEmpty", 8},
    {"krDataTypeUnusable", 9},
    {"krDataTypeAll", 13},
};

const AxConstant kTapeActionTypeConstants[] = {
    {"krTapeActionTypeInsert", 1},
    {"krTapeActionTypeRemove", 2},
};

// Not to be mixed up with the krDRStage names below: krDRStateRestoring is 7, krDRStageRestoring
// is 3.
const AxConstant kRecoveryStateConstants[] = {
    {"krDRStateNone", 1},
    {"krDRStateNotRestoring", 2},
    {"krDRStateScanningFast", 3},
    {"krDRStateScanningSlow", 4},
    {"krDRStateScanningExhaustive", 5},
    {"krDRStateDeleting", 6},
    {"krDRStateRestoring", 7},
};

const AxConstant kPolicyEnableTypeConstants[] = {
    {"krPolicyEnable", 1},
    {"krPolicyDisable", 2},
    {"krPolicyEnableAfterImport", 3},
};

// Starts at 0, whereas the recovery states above start at 1.
const AxConstant kRestoreStageConstants[] = {
    {"krDRStageNone", 0},
    {"krDRStageLoading", 1},
    {"krDRStageSeeking", 2},
    {"krDRStageRestoring", 3},
    {"krDRStageUnloading", 4},
    {"krDRStageComplete", 5},
};

// The same three kinds of scan appear as recovery states, but two higher: krDRScanFast is 1 and
// krDRStateScanningFast is 3, so neither can be passed for the other.
const AxConstant kDRScanTypeConstants[] = {
    {"krDRScanFast", 1},
    {"krDRScanSlow", 2},
    {"krDRScanExhaustive", 3},
};

// An enumeration is found by axConstant and returned by axEnumerations only if it is listed here;
// defining its table is not enough. The list has to follow the tables it refers to.
const AxEnumeration kEnumerations[] = {
    {"krUsageConstants", kUsageConstants},
    {"krStateConstants", kStateConstants},
    {"krModeConstants", kModeConstants},
    {"krJobTypeConstants", kJobTypeConstants},
    {"krJobStateConstants", kJobStateConstants},
    {"krStoreConstants", kStoreConstants},
    {"krXActionConstants", kXActionConstants},
    {"krExpirationTypeConstants", kExpirationTypeConstants},
    {"krRotationBinTypeConstants", kRotationBinTypeConstants},
    {"krTapeTypeConstants", kTapeTypeConstants},
    {"krTapeActionTypeConstants", kTapeActionTypeConstants},
    {"krRecoveryStateConstants", kRecoveryStateConstants},
    {"krPolicyEnableTypeConstants", kPolicyEnableTypeConstants},
    {"krRestoreStageConstants", kRestoreStageConstants},
    {"krDRScanTypeConstants", kDRScanTypeConstants},
};

} // namespace

const AxLibAttributes& axLib() { return kLib; }
// The spans point straight at the static arrays, so the caller frees nothing and the data outlives
// every ordinary use.
std::span<const AxControlCoclass> axControlCoclasses() { return kControls; }
std::span<const AxObjectCoclass> axObjectCoclasses() { return kObjects; }
std::span<const AxConstant> axModuleConstants() { return kModule; }
std::span<const AxEnumeration> axEnumerations() { return kEnumerations; }

// For the tree control's row this gives "Dispatch interface for Korrind Systems tvw Control".
QString axDispatchHelp(const AxControlCoclass& c) {
    return QStringLiteral("Dispatch interface for Korrind Systems %1 Control").arg(QLatin1String(c.shortName));
}

QString axEventsHelp(const AxControlCoclass& c) {
    return QStringLiteral("Event interface for Korrind Systems %1 Control").arg(QLatin1String(c.shortName));
}

// The comparison is exact, including case, and the first match wins, so a module constant would
// hide an enumeration member of the same name. krStateUp, for example, is not in kModule nor in
// krUsageConstants, and is found in krStateConstants as 2. An unknown name gives an invalid
// QVariant, so callers must test isValid() rather than compare with 0.
QVariant axConstant(const QString& name) {
    for (const AxConstant& c : kModule)
        if (name == QLatin1String(c.name))
            return c.value;
    // Only member names are compared: the name of an enumeration itself, such as krStateConstants,
    // finds nothing.
    for (const AxEnumeration& e : kEnumerations)
        for (const AxConstant& c : e.members)
            if (name == QLatin1String(c.name))
                return c.value;
    return {};
}

} // namespace ax

// By default SIGTRAP ends the process, and under a debugger it stops there. If the signal is
// handled or ignored, raise returns and the caller carries on, so code after the call can still
// run.
void KRCrash() { std::raise(SIGTRAP); }
