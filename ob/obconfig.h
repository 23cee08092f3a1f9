// Protection's configuration as the console edits it: platform pairs
// with their drive mappings, policies with their rules and schedules.
// Every remote step is the server's guarded call (observer.h); the
// records travel as the server's configuration records.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/cs/csrecords.h"

class CObServer;
class CObStorePath;
class CObPolicy;
struct KRoqRuleStruct;
struct KRoqRuleArrayStruct;
struct KRoqRulesetStruct;

// ---- drive mappings ----

// Drive numbers 0 to 25 are the letters A to Z, 26 the source's registry.
inline constexpr uint32_t OB_DRIVE_REGISTRY = 26;
inline constexpr uint32_t OB_DRIVE_SLOTS = 28;
// The mappings buffer: the mappings time, 28 offsets, then the paths in
// slots of 8 bytes from here.
inline constexpr uint32_t OB_MAPPINGS_FIRST = 120;
inline constexpr uint32_t OB_MAPPINGS_HEAD = 4 + 4 * OB_DRIVE_SLOTS;

class CObDriveMapping {
public:
    // A drive of 27 or more throws CObLibException 40006.
    CObDriveMapping(uint32_t drive, std::u16string destination);
    // "Registry" (any case), or a letter, a colon and a backslash; other
    // texts throw CObLibException 40005.
    CObDriveMapping(std::u16string_view source, std::u16string destination);

    void SetSourceDriveNumber(uint32_t drive);
    void SetSourcePath(std::u16string_view source);
    uint32_t GetSourceDriveNumber() const;
    const std::u16string& GetSourcePath() const { return m_Source; }
    const std::u16string& GetDestPath() const { return m_Dest; }
    void SetDestPath(std::u16string destination) { m_Dest = std::move(destination); }

    std::u16string m_Source;
    std::u16string m_Dest;
};

// The buffer of a set of mappings; a second mapping of one drive throws
// 40009.
std::vector<uint8_t> obDriveMappingsBuild(const std::vector<CObDriveMapping>& mappings, uint32_t time);
// The mappings of a reply into `mappings` (emptied first); the mappings
// time. An offset outside the reply, an empty path or one not ended
// within the reply throws 40008.
uint32_t obDriveMappingsParse(const uint8_t* buffer, uint32_t bytes, std::vector<CObDriveMapping>& mappings);
// A conflict reply: one entry per drive (the server named at its offset,
// through `server`, or null); 1 when none names a server. The reply may
// be followed by unused bytes of the buffer; a reply whose own size is
// more than the bytes received, or whose names lie outside it, throws
// 40013. No bytes: no entries, 1.
int obConflictsParse(const uint8_t* buffer, uint32_t bytes,
                     const std::function<CObServer*(std::u16string_view)>& server,
                     std::vector<CObServer*>& conflicts);

// ---- pairs ----

class CObPlatformPair {
public:
    CObPlatformPair(CObServer* target, CObServer* source);
    CObPlatformPair(CObServer* target, CObServer* source, const KRpsPlatformPairStruct& record);

    void Create(const std::vector<CObDriveMapping>& mappings);
    void GetDriveMappings(std::vector<CObDriveMapping>& mappings);
    void SetDriveMappings(const std::vector<CObDriveMapping>& mappings);
    int CheckDriveMappings(const std::vector<CObDriveMapping>& mappings, std::vector<CObServer*>& conflicts);
    // The pair's policies, on its target server.
    void* POFindOpen();
    int POFindNext(void* handle, CObPolicy& policy);
    void POFindClose(void* handle);
    void POLookup(uint32_t id, CObPolicy& policy);

    // Takes the record's identifier, time and state.
    void Take(const KRpsPlatformPairStruct& record);

    std::time_t m_LastUpdated = -1;
    CObServer* m_pSource;
    CObServer* m_pTarget;
    uint32_t m_ID = 0;
    uint32_t m_State = 1;
    std::time_t m_MappingsTime = -1;
    uint32_t m_bGone = 0;  // the server reported the pair deleted
};

// ---- rules ----

// Rule flags.
inline constexpr uint32_t OB_RULE_SUBDIRECTORIES = 1;
inline constexpr uint32_t OB_RULE_EXCLUDE = 2;
inline constexpr uint32_t OB_RULE_WILDCARD = 4;

class CObRule {
public:
    CObRule(std::u16string_view path, uint32_t flags);
    CObRule(const CObRule& other);
    CObRule& operator=(const CObRule&) = delete;
    ~CObRule();
    // Compiles the new rule first: a failure leaves the rule unchanged.
    void ReplaceRule(std::u16string_view path, uint32_t flags);
    std::u16string GetPath() const;
    uint32_t GetFlags() const;

    KRoqRuleStruct* m_pRule = nullptr;
};

class CObRuleset {
public:
    CObRuleset() = default;
    CObRuleset(const CObRuleset&) = delete;
    CObRuleset& operator=(const CObRuleset&) = delete;

    void DeleteAllRules() { m_Rules.clear(); }
    // A compiled qualification of this set (and the exclusions, when
    // given); free it with FreeQualHandle.
    void* GetQualHandle(const CObRuleset* exclusions) const;
    uint32_t QualifyContainer(void* handle, CObStorePath* path, int* partial) const;
    int QualifyObject(void* handle, CObStorePath* path, int* partial) const;
    void FreeQualHandle(void* handle) const;
    // Throws CObKRException 0x9023122E when the set does not fit a call.
    void CheckTooManyRules() const;
    // 1 when every rule's folder lies under a mapping's source; the
    // indexes of the others in `missing`.
    int DoAllRulesHaveMappings(const std::vector<CObDriveMapping>& mappings, std::vector<uint16_t>& missing) const;

    std::vector<std::unique_ptr<CObRule>> m_Rules;
};

// The wire form of a rule set: the rules in reverse order in one array,
// as a policy's includes or as exclusions.
class ObWireRuleset {
public:
    ObWireRuleset(const CObRuleset& rules, bool exclusions, const CObRuleset* excludes = nullptr);
    ObWireRuleset(ObWireRuleset&&) noexcept;
    ~ObWireRuleset();
    const KRoqRulesetStruct* get() const;

private:
    static std::vector<uint8_t> array(const CObRuleset& rules);
    std::vector<uint8_t> m_Array, m_Excludes;
    std::unique_ptr<KRoqRulesetStruct> m_Set;
    KRoqRuleArrayStruct* m_pArray = nullptr;
};

// Reads a received rule set into `rules` (appended, in the set's order);
// a set of the wrong shape shows its text and throws CObKRException 9999.
void obRulesetRead(const KRoqRulesetStruct* set, bool exclusions, CObRuleset& rules);

// ---- policies ----

class CObPolicy {
public:
    CObPolicy() = default;

    void Create(const CObRuleset* rules);
    // Creates the policy disabled while the group's order is stored.
    void CreateAndPrioritize(const CObRuleset* rules, const std::vector<CObPolicy*>& group);
    void Modify();
    // Throws CObLibException 40000 (nothing sent) before the rules were read.
    void ModifyRuleset(const CObRuleset* rules);
    int GetRuleset(CObRuleset& rules);
    void Delete();
    void RunNow();
    void GetPolicyGroup(std::vector<CObPolicy*>& group) const;
    static void SortPolicyGroup(std::vector<CObPolicy*>& group);

    // Fills the policy from a record of `server` (reading the pair's list
    // when needed).
    void Take(CObServer* server, const KRpsPolicyStruct& record);
    KRpsPolicyStruct Record() const;

    uint32_t m_ID = 0;
    CObPlatformPair* m_pPair = nullptr;
    CObServer* m_pServer = nullptr;
    std::u16string m_Name;
    uint32_t m_SchedID = 0;
    uint32_t m_Flags = 0;  // bit 0: disabled
    KRpsJobParamsStruct m_JobParams{};
    std::time_t m_LastUpdated = 0;
    std::time_t m_RulesTime = 0;
    uint32_t m_RulesID = 0;
    uint32_t m_Priority = 0;

private:
    CObServer* Server() const;
};

class CObTimeSchedule {
public:
    void Create();
    void Modify();
    void Delete();

    CObServer* m_pServer = nullptr;
    KRpsSchedStruct m_Sched{};  // the week's 336 half-hour marks first, day 1 first
};
