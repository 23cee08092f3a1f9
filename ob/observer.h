// The client's proxy of one server: its names and marks, the session to
// it, the log-on with stored or asked-for credentials, and the server
// facts of its global information. Only CObServerIterator makes and
// destroys server objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ob/obcred.h"
#include "ob/obexception.h"
#include "ob/obsession.h"
#include "service/cs/csrecords.h"

class CObServerIterator;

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

    // ---- library-internal ----
    bool GetCredentialsForCS(char16_t* user, char16_t* domain, uint8_t* password) override;
    int ServerAuthError(uint32_t code, const std::u16string& prompt) override;
    void SessionLost() override;
    void Notify(uint32_t length, const void* batch) override;
    void SaveCredentials();
    void EnsureGlobalInfo();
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

private:
    bool SessionUsable();
    void TakeGlobalInfo(const KRtiGlobalInfoStruct& info);
    // Runs a remote operation on the session with the hooks around it.
    template <class F>
    uint32_t Call(F jacket, __gseaInfo& eas);
    // The retried queries: 0, or the second session code.
    template <class F>
    uint32_t Retried(F jacket);
    bool WaitForAnswer();
    std::u16string m_Prompt;
    void CloseSession(BOOLEAN rude);
};
