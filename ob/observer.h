// The client's proxy of one server: its names and marks, the session to
// it, the log-on with stored or asked-for credentials, and the server
// facts of its global information. Only CObServerIterator makes and
// destroys server objects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ob/obcred.h"
#include "ob/obexception.h"
#include "ob/obsession.h"
#include "service/cs/csrecords.h"

class CObServerIterator;
// The program's guard around every remote call (obrpc.h); declared here
// so that programs with GUI toolkits need not read the remote-call layer.
int obNetCallsBefore();
void obNetCallsAfter();
class CObStorePath;
class CObHXStorePath;
class CObPlatformPair;
class CObPolicy;
class CObRuleset;
class CObTimeSchedule;
class CObJob;
class CObLibrary;
class CObTape;
class CObTapeSet;
class CObTapeAction;
class CObTapeDetail;
class CObRotationInfo;
class CObReportConfig;
class CObNormalizedString;
class CObAlertConfiguration;
class CObAlert;
struct ObBrowse;

// The log-on record the application reads and answers.
struct OBCredentialsInformationStruct {
    uint32_t Waiting;            // 1 while a thread waits for the answer
    uint32_t Result;             // the answer: 1 credentials supplied, 0 refused
    const char16_t* pPrompt;     // why the last log-on was refused, or null
    char16_t UserName[256];
    char16_t Domain[16];
    char16_t Password[16];       // plain text, cleared by CredentialsGo
    uint32_t AuthFlags;          // OB_AUTH_*
    uint32_t SaveFlags;          // OB_SAVE_*
};
enum : uint32_t {
    OB_AUTH_REJECTED = 1,
    OB_AUTH_WAITING = 2,
    OB_AUTH_FROM_SERVER_KEY = 4,
    OB_AUTH_FROM_DEFAULT_KEY = 8,
    OB_SAVE_SERVER = 1,
    OB_SAVE_DEFAULT = 2,
};

// The session codes: the server does not know the session, or ended it.
inline constexpr uint32_t OB_SESSION_UNKNOWN = 0x90200E2E;
inline constexpr uint32_t OB_SESSION_INVALID = 0x90200E23;
inline bool obIsSessionCode(uint32_t code) { return code == OB_SESSION_UNKNOWN || code == OB_SESSION_INVALID; }

class CObServer : public ObSessionClient {
public:
    CObServer(CObServerIterator* owner, std::u16string fullName, std::u16string connectName);
    ~CObServer() override;
    CObServer(const CObServer&) = delete;
    CObServer& operator=(const CObServer&) = delete;

    // ---- connection ----
    void Connect();
    void Disconnect();
    void RudeDisconnect();
    int IsConnected();
    int HasConnectBeenDone();
    OBCredentialsInformationStruct* GetPtrCredentialsInformation() { return &m_Credentials; }
    void CredentialsGo();

    // ---- global information ----
    std::u16string GetHostName();
    std::u16string GetServerVersionString();
    uint32_t GetNumberAlerts();
    int DoesRpcChecksumMatch();
    void GetOSInformation(uint32_t* major, uint32_t* minor, uint32_t* build, std::u16string& servicePack);
    uint32_t GetDatasetRecoveryState(KRpmdrDatasetObjectStruct* dataset);
    uint32_t GetServerBuildNumber() { return 0; }

    // ---- small queries ----
    uint32_t GetHXCacheFree();
    void SetHXCacheFree(uint32_t megabytes);
    std::u16string GetDefaultDriveMappingPrefix();
    void SetDefaultDriveMappingPrefix(std::u16string_view prefix);
    void VolumeList(uint8_t table[26]);
    std::u16string GetIPAddress();
    uint32_t GetProtocolVersion(uint32_t protocol);
    void ForgetLibraries();
    // Ends the scans of the open browses (their handles stay valid for
    // Close); a disconnect does it.
    void EndBrowses();
    // The server's own root ("\\.\", system-rooted): its children are
    // the server's volumes.
    std::unique_ptr<CObStorePath> GetServerStorePath();

    // ---- finds (obfind.cpp): Open, Next until the end mark, Close ----
    // The destination servers: the iterator's object for each name.
    void* DSFindOpen();
    CObServer* DSFindNext(void* handle);
    void DSFindClose(void* handle);
    void DSAdd(std::u16string_view name);
    void DSRemove(std::u16string_view name);
    // The children of a directory (the parent must outlive the handle);
    // Next hands out a new object the caller owns: 1, or 0 at the end.
    void* ChildScanOpen(CObStorePath* parent, int containers, int objects);
    int ChildScanNext(void* handle, CObStorePath** child);
    void ChildScanClose(void* handle);
    // The Holdfast store as of `asOf`.
    void* HXScanOpen(CObHXStorePath* parent, long asOf, int containers, int objects, int deleted);
    int HXScanNext(void* handle, CObHXStorePath** child);
    void HXScanClose(void* handle);

    // ---- pairs, policies and schedules (obfindconfig.cpp) ----
    // The server's pairs, read once and kept up to date by the
    // notifications; Next hands out the cached pair itself (gone pairs
    // passed over), null at the end.
    void* PPFindOpen();
    CObPlatformPair* PPFindNext(void* handle);
    void PPFindClose(void* handle);
    CObPlatformPair* PPLookupID(uint32_t id);
    void PPDelete(uint32_t id);
    // The server's own policies (of no pair), or all of them; Next fills
    // the caller's policy: 1, or 0 at the end.
    void* POFindOpen();
    void* POFindAllOpen();
    void* POFindOpenOf(uint32_t pair);
    int POFindNext(void* handle, CObPolicy& policy);
    void POFindClose(void* handle);
    void POLookup(uint32_t id, CObPolicy& policy);
    void POPrioritize(const std::vector<CObPolicy*>& policies);
    void TSLookup(uint32_t id, CObTimeSchedule& schedule);
    void JobRun(const char16_t* name, const KRpsJobParamsStruct* params, CObServer* destination,
                const CObRuleset* rules);
    void GetExclusions(CObRuleset& rules);
    void SetExclusions(const CObRuleset* rules);
    // ---- jobs (objob.cpp) ----
    // A direct find reads the server's list of ended jobs as it goes; a
    // cached one refreshes the server's job cache and walks it. Next
    // copies the job into the caller's: 1, or 0 at the end.
    void* JFindOpen(int direct);
    int JFindNext(void* handle, CObJob& job);
    void JFindClose(void* handle);

    // ---- notifications (obnotify.cpp) ----
    // Set by the application; called on the session's notification
    // thread with the server object's lock held (and the iterator's for
    // new and gone jobs). Reasons: 0 new job, 1 job gone, 2 state changed.
    typedef void (*PairNotify)(uintptr_t context, CObPlatformPair* pair);
    typedef void (*JobNotify)(uintptr_t context, CObServer* server, CObJob* job, int reason);
    PairNotify m_pfnPairNotify = nullptr;
    uintptr_t m_PairNotifyContext = 0;
    JobNotify m_pfnJobNotify = nullptr;
    uintptr_t m_JobNotifyContext = 0;

    // ---- tapes (obtape.cpp) ----
    // The libraries, read once.
    int GetNumberOfLibraries();
    CObLibrary* GetLibraryAt(int index);
    unsigned long GetNumberOfSlots();
    int ShouldForgetLibraries();
    void SetRemoveOffsiteTape(int remove) { m_bRemoveOffsiteTape = remove; }
    int GetRemoveOffsiteTape() const { return m_bRemoveOffsiteTape; }
    // Open and close every library; pause and resume them, the callback
    // called once every library reported the change (at once when there
    // is nothing to change). An open or pause the server never got
    // throws 40026.
    typedef void (*LibraryDone)(uintptr_t context);
    void LibrariesOpen();
    void LibrariesClose();
    void LibrariesPause(LibraryDone done, uintptr_t context);
    void LibrariesResume(LibraryDone done, uintptr_t context);
    // The tape monitor's main status and details, on the notification
    // thread with the server object's lock held.
    typedef void (*TapeMonitor)(uintptr_t context, CObServer* server, uint32_t status);
    void LibSetNotifyMainStatus(TapeMonitor callback, uintptr_t context);
    void LibSetNotifyTapeDetails(TapeMonitor callback, uintptr_t context);
    // The last details received (40025 before any).
    void GetLibTapeDetails(std::vector<CObTapeDetail>& details);
    void* TapeActionListOpen(int selector, uint32_t* status, int* paused);
    int TapeActionListNext(void* handle, CObTapeAction& action);
    void TapeActionListClose(void* handle);
    int AreAnyUnmountedActiveTapes();
    void GetRotationInfo(CObRotationInfo& first, CObRotationInfo& second, unsigned long* options);
    void SetRotationInfo(const CObRotationInfo* first, const CObRotationInfo* second, unsigned long options);
    void* TapeFindOpen();
    int TapeFindNext(void* handle, CObTape& tape);
    void TapeFindClose(void* handle);
    void* TapeSetFindOpen();
    int TapeSetFindNext(void* handle, CObTapeSet& set);
    void TapeSetFindClose(void* handle);
    void* OnlineFindOpen(CObLibrary* library);
    int OnlineFindNext(void* handle, CObTape& tape);
    void OnlineFindClose(void* handle);
    // The cached library of an identifier, or null; library-internal.
    std::shared_ptr<CObLibrary> LibraryOf(uint32_t id);
    // Events 16, 20 and 21.
    void TapeEvent(uint32_t type, const uint8_t* record, uint32_t n);

    // ---- recovery, reports, version scans, catalogs (obreport.cpp) ----
    // Callbacks are called on the notification thread with the server
    // object's lock held. Commands whose call never reached the server
    // throw 40026; queries return without results.
    typedef void (*DRSlotScan)(uintptr_t context, CObServer* server, uint32_t scanned, uint32_t total);
    typedef void (*DRRestoreProgress)(uintptr_t context, CObServer* server, uint16_t tape, uint32_t stage);
    typedef void (*ServerDone)(uintptr_t context, CObServer* server, int success);
    typedef void (*DRState)(uintptr_t context, CObServer* server, uint32_t state);
    typedef void (*ScanFiles)(uintptr_t context, uint32_t items);
    typedef void (*ScanVersions)(uintptr_t context, uint32_t count, const uint32_t* times);
    void DRStart(uint32_t type, uint32_t enablePolicies);
    void DRScanProgressGet(uint32_t* scanned, uint32_t* total, int* done);
    void DRRestoreProgressGet(uint16_t* tape, uint32_t* stage);
    void DRGetDatasets(std::vector<KRpmdrDatasetObjectStruct>& datasets);
    void DRRestoreSpecific(const KRpmdrDatasetObjectStruct* dataset);
    void DRCancel();
    int DRPrevResults(uint32_t* type);
    void DRSetSlotScanCallback(DRSlotScan callback, uintptr_t context);
    void DRSetRestoreProgressCallback(DRRestoreProgress callback, uintptr_t context);
    void DRSetRestoreCompleteCallback(ServerDone callback, uintptr_t context);
    void DRSetStateChangeCallback(DRState callback, uintptr_t context);
    void ReportRun(uint32_t flags, std::u16string_view text, ServerDone done, uintptr_t context);
    void ReportCancel();
    void ReportRead(std::u16string& text);
    void ReportConfigGet(CObReportConfig& config);
    void ReportConfigSet(CObReportConfig& config);
    void VersionScanRun(int registry, CObHXStorePath* path, const CObRuleset* rules, long start, long end,
                        unsigned long minutes, int deleted, ScanFiles files, ScanVersions versions, uintptr_t context);
    void VersionScanCancel();
    void GetCatalogServers(std::vector<CObNormalizedString>& servers);
    void ForgetCatalogServers();
    void CatalogDelete(CObHXStorePath* path);
    int IsRegistryAvailableForRestore(std::u16string_view name);
    int IsCurrentlyFillingOffsiteTape(CObTape& tape);
    // Events 10 to 15 and 17 to 19.
    void RecoveryEvent(uint32_t type, const uint8_t* record, uint32_t n);

    // ---- alerts (obalert.cpp) ----
    // The server's alert routing, made on first use and kept.
    CObAlertConfiguration* GetAlertConfiguration();
    void ReadSMTPSettings(KRtiSMTPSettingsStruct* settings);
    void WriteSMTPSettings(const KRtiSMTPSettingsStruct* settings);
    // The alerts the server holds: Next fills the caller's alert, 1 or 0
    // at the end.
    void* ALFindOpen();
    int ALFindNext(void* handle, CObAlert& alert);
    void ALFindClose(void* handle);
    void ALDelete(unsigned long count, const unsigned long* key);

    // The cached job of a descriptor; the caller holds the lock.
    CObJob* CachedJob(const KRecJobDescriptorStruct& descriptor);
    // Keeps another server object's copy of a job reported here (new,
    // refreshed or gone) while that object reads no job list of its own.
    void Mirror(const KRecjcJobInfoStruct& record, CObServer* source, bool gone);
    // The cached pair of an identifier (the pairs read when not loaded,
    // else the server asked); library-internal.
    CObPlatformPair* PairOf(uint32_t id);
    // Reads rule set `id` into `rules`; its time.
    uint32_t ReadRules(uint32_t id, bool exclusions, CObRuleset& rules);

    // ---- library-internal ----
    bool GetCredentialsForCS(char16_t* user, char16_t* domain, uint8_t* password) override;
    int ServerAuthError(uint32_t code, const std::u16string& prompt) override;
    void SessionLost() override;
    // Walks a batch of notification events (obnotify.cpp).
    void Notify(uint32_t length, const void* batch) override;
    // One event record of `n` bytes, at least its type's fields long.
    void Event(uint32_t type, const uint8_t* record, uint32_t n);
    void SaveCredentials();
    void EnsureGlobalInfo();
    // The guarded remote call: Connect (unless `connect` is false), the
    // before-call hook (a refusal throws 40010, nothing sent), the jacket
    // on the session, the after-call hook; the jacket's code. A session
    // code marks the session for a new open.
    template <class F>
    uint32_t Call(F jacket, __gseaInfo& eas, bool connect = true);
    // The retried step: a session code is tried once more after 1 ms;
    // 0, or the second session code (queries return quietly then,
    // commands throw 40026). Other codes throw CObKRException.
    template <class F>
    uint32_t Retried(F jacket);
    // The guarded call; a non-zero code throws CObKRException.
    template <class F>
    void Guarded(F jacket, bool connect = true) {
        __gseaInfo eas;
        if (uint32_t code = Call(jacket, eas, connect)) throw CObKRException(code, &eas);
    }
    // A discovery status block was taken in.
    void MarkDescribed();
    // Declares the server lost and tells the program (its state-change
    // callback).
    void MarkLost();
    // Ends every wait for an application's answer (the library stops).
    static void CancelCredentialWaits();
    static void ResetCredentialWaits();
    // Threads inside a session open or a log-on question: the library's
    // stop lets them leave before it destroys the server objects.
    static std::atomic<int> s_Busy;

    // The stored console credentials (obcred.cpp).
    static uint32_t OpenCredentialsRootKey(ObRegKey& key);
    static bool ReadCredentialsValues(const ObRegKey& key, std::u16string& user, std::u16string& domain,
                                      uint8_t password[OB_PASSWORD_BLOCK]);
    static uint32_t WriteCredentialsValues(const ObRegKey& key, std::u16string_view user, std::u16string_view domain,
                                           const uint8_t password[OB_PASSWORD_BLOCK]);

    // ---- data ----
    CObServerIterator* m_pOwner;
    bool m_bListed = false;
    bool m_bFound = false;
    bool m_bDiscovered = false;
    bool m_bLost = false;
    std::u16string m_FullName, m_DisplayName, m_AliasName, m_ConnectName, m_HostName;
    KRcsHandle m_Session = nullptr;
    std::atomic<bool> m_bGlobalInfoValid{false};
    std::u16string m_Version, m_ServicePack;
    uint32_t m_RpcChecksum = 0, m_nAlerts = 0, m_OSMajor = 0, m_OSMinor = 0, m_OSBuild = 0, m_DRState = 0;
    KRpmdrDatasetObjectStruct m_DRObject{};
    OBCredentialsInformationStruct m_Credentials{};

    // The information block.
    struct Info {
        std::recursive_mutex lock;
        bool dying = false;
        bool credentialsValid = false;
        bool librariesOpen = false;
        bool librariesForget = false;
        bool connectDone = false;
        bool connected = false;
        bool opening = false;  // a session open is in progress
        uint64_t openingThread = 0;
        bool answered = false;  // the application answered the log-on question
        std::u16string user, domain;
        uint8_t password[OB_PASSWORD_BLOCK] = {};
        uint32_t saveFlags = 0;
        uint32_t address = 0;  // IPv4, network order
        bool described = false;
    };
    std::unique_ptr<Info> m_pInfo;
    // The open browses (under the information block's lock): a disconnect
    // ends their scans.
    std::vector<ObBrowse*> m_Browses;
    // The pairs (under the information block's lock). A disconnect only
    // clears the loaded mark: policies and callers keep their pair
    // pointers, and the next read refreshes the same objects.
    std::vector<std::unique_ptr<CObPlatformPair>> m_Pairs;
    bool m_bPairsLoaded = false;
    uint32_t m_ExclusionsTime = 0;
    // The libraries and the tape monitor (under the information block's
    // lock).
    std::vector<std::shared_ptr<CObLibrary>> m_Libraries;
    bool m_bLibrariesLoaded = false;
    int m_bRemoveOffsiteTape = 0;
    LibraryDone m_pfnPauseDone = nullptr, m_pfnResumeDone = nullptr;
    uintptr_t m_PauseContext = 0, m_ResumeContext = 0;
    TapeMonitor m_pfnLibMainStatus = nullptr, m_pfnTapeDetails = nullptr;
    uintptr_t m_LibMainStatusContext = 0, m_TapeDetailsContext = 0;
    std::vector<uint8_t> m_TapeDetails;
    bool m_bTapeDetails = false;
    // Recovery, report, scan and catalog state (under the information
    // block's lock).
    DRSlotScan m_pfnDRSlotScan = nullptr;
    DRRestoreProgress m_pfnDRRestoreProgress = nullptr;
    ServerDone m_pfnDRRestoreComplete = nullptr, m_pfnReportDone = nullptr;
    DRState m_pfnDRStateChange = nullptr;
    uintptr_t m_DRSlotScanContext = 0, m_DRRestoreProgressContext = 0, m_DRRestoreCompleteContext = 0,
              m_DRStateChangeContext = 0, m_ReportContext = 0;
    ScanFiles m_pfnScanFiles = nullptr;
    ScanVersions m_pfnScanVersions = nullptr;
    uintptr_t m_ScanFilesContext = 0, m_ScanVersionsContext = 0;
    std::vector<std::u16string> m_CatalogServers;
    bool m_bCatalogKnown = false;
    std::unique_ptr<CObAlertConfiguration> m_pAlertConfiguration;
    // The jobs (under the information block's lock).
    std::vector<std::unique_ptr<CObJob>> m_Jobs;
    bool m_bJobsLoaded = false;

private:
    bool SessionUsable();
    // The pair's source server, known (and marked found) from the pair's
    // record.
    CObServer* PairSourceFound(const KRpsPlatformPairStruct& pair);
    void TakeGlobalInfo(const KRtiGlobalInfoStruct& info);
    bool WaitForAnswer();
    void LibSetNotify(uint32_t kind, TapeMonitor callback, uintptr_t context);
    std::u16string m_Prompt;
    void CloseSession(BOOLEAN rude);
};

template <class F>
uint32_t CObServer::Call(F jacket, __gseaInfo& eas, bool connect) {
    if (connect) Connect();
    if (!obNetCallsBefore()) throw CObLibException(OB_TEXT_BUSY);
    obEASInfoInit(eas);
    KRcsHandle session;
    {
        std::lock_guard lock(m_pInfo->lock);
        session = m_Session;
    }
    const uint32_t code = jacket(session, &eas);
    obNetCallsAfter();
    if (code == OB_TEXT_BUSY) throw CObLibException(OB_TEXT_BUSY);
    if (obIsSessionCode(code)) {
        // The server no longer knows the session: the next Connect opens
        // a new one.
        std::lock_guard lock(m_pInfo->lock);
        m_pInfo->connected = false;
    }
    return code;
}

template <class F>
uint32_t CObServer::Retried(F jacket) {
    __gseaInfo eas;
    uint32_t code = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        code = Call(jacket, eas);
        if (code == 0) return 0;
        if (!obIsSessionCode(code)) throw CObKRException(code, &eas);
    }
    return code;
}

