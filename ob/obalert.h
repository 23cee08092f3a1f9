// Alert routing of one server (every alert kind of the message texts to
// the event log, SNMP, Net Send and mail), the retired mail-profile and
// mail-sender settings, and the alerts a server holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ob/obexception.h"
#include "ob/objob.h"

class CObServer;

// Redirections.
inline constexpr uint32_t OB_ALERT_EVENTLOG = 1, OB_ALERT_SNMP = 2, OB_ALERT_NETSEND = 4, OB_ALERT_MAIL = 8;

class CObAlertItem {
public:
    CObAlertItem(uint32_t id, std::u16string description, uint32_t redirections, std::vector<uint8_t> mail,
                 std::vector<uint8_t> netSend);
    uint32_t GetID() const { return m_ID; }
    const std::u16string& GetDescription() const { return m_Description; }
    uint32_t GetRedirections() const { return m_Redirections; }
    int IsChanged() const { return m_bChanged; }
    void SetRedirections(uint32_t mask);
    void GetMapiSendNames(std::vector<std::u16string>& names) const;
    void GetNetSendNames(std::vector<std::u16string>& names) const;
    void SetMapiSendNames(const std::vector<std::u16string>& names);
    void SetNetSendNames(const std::vector<std::u16string>& names);

    uint32_t m_ID;
    std::u16string m_Description;
    uint32_t m_Redirections;
    std::vector<uint8_t> m_Mail, m_NetSend;  // recipient lists as sent
    int m_bChanged = 0;
};

class CObAlertConfiguration {
public:
    explicit CObAlertConfiguration(CObServer* server) : m_pServer(server) {}
    uint32_t GetPossibleRedirections();
    int GetNumberAlertItems();
    CObAlertItem* GetAlertItem(int index);
    int IsChanged() const;
    // Writes every changed item; a failure stops at that item.
    void Save();
    void Forget();
    // Every item of the other server's, written to this one.
    void CopyFrom(CObAlertConfiguration* other);
    void ReadMAPISenderCredentials(std::u16string& user, std::u16string& domain);
    void WriteMAPISenderCredentials(std::u16string_view user, std::u16string_view domain, std::u16string_view password);
    std::u16string GetMAPIProfile();
    void SetMAPIProfile(const char16_t* profile);
    void GetPossibleMAPIProfiles(std::vector<std::u16string>& profiles, int* current);

    CObServer* m_pServer;
    bool m_bRedirectionsKnown = false;
    uint32_t m_PossibleRedirections = 0;
    bool m_bItemsLoaded = false;
    bool m_bSenderKnown = false;
    uint8_t m_SenderPassword[32] = {};
    std::vector<std::unique_ptr<CObAlertItem>> m_Items;

private:
    void Load();
};

// The mail sender record; the check throws 40011 for a record whose
// offsets or size do not fit the bytes received.
std::vector<uint8_t> obMapiSenderBuild(std::u16string_view user, std::u16string_view domain,
                                       const uint8_t password[32]);
void obMapiSenderRead(const uint8_t* record, uint32_t bytes, std::u16string& user, std::u16string& domain,
                      uint8_t password[32]);

class CObAlert {
public:
    CObAlert() = default;
    CObAlert(const CObAlert& other) = default;
    CObAlert& operator=(const CObAlert& other) = default;

    CObKRStatus m_Status;
    uint32_t m_Key = 0;
    CObJob m_Job;
};

// The head of an alert record: size, the job's descriptor, keyID,
// Reserved; the status record follows.
inline constexpr uint32_t OB_ALERT_HEAD = 28;

// Takes the alert record at `record` (`left` bytes of the batch); false,
// and nothing taken, for a record shorter than its head and status head
// or running past the batch. Its size through `size`.
bool obAlertRecordTake(CObServer* server, const uint8_t* record, uint32_t left, CObAlert& alert, uint32_t* size);
