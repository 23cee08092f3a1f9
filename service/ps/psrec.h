// The stored forms of policy services' records: the packages of the four
// datasets and the records inside them, little-endian at fixed offsets.
// Each record is described once (the visitors in psrec.cpp); encoding and
// decoding walk the same description, so no field is ever read from a
// place it was not written to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/cs/csrecords.h"

namespace psrec {

// Sizes and versions of the packages and the records in them.
inline constexpr uint32_t kUserChars = 260;
inline constexpr uint32_t kPPRecordBytes = 308;
inline constexpr uint32_t kPPPackageBytes = 848;
inline constexpr uint32_t kPPVersion = 3;
inline constexpr uint32_t kPPAt = 4, kPPUserAt = 312;
inline constexpr uint32_t kMappingsAt = 524;  // the drive mappings buffer in the type 10 package
inline constexpr uint32_t kMappingsUserAt = 4;
inline constexpr uint32_t kSchedRecordBytes = 364;
inline constexpr uint32_t kSchedPackageBytes = 904;
inline constexpr uint32_t kSchedVersion = 1;
inline constexpr uint32_t kSchedAt = 4, kSchedUserAt = 368;
inline constexpr uint32_t kPolicyRecordBytes = 1380;
inline constexpr uint32_t kPolicyPackageBytes = 1968;
inline constexpr uint32_t kPolicyVersion = 5;
inline constexpr uint32_t kPolicyAt = 4, kPolicyUserAt = 1384, kLastRunAt = 1904;
inline constexpr uint32_t kJobParamsBytes = 816;
inline constexpr uint32_t kLastRunBytes = 48;
inline constexpr uint32_t kRulesRecordBytes = 24;
inline constexpr uint32_t kRulesPackageBytes = 564;
inline constexpr uint32_t kRulesVersion = 1;
inline constexpr uint32_t kRulesAt = 4, kRulesUserAt = 28;
inline constexpr uint32_t kScheduleSlots = 336;  // half hours of a week in aEnableTimes

// Records at `at`. Get fills the whole record (fields the stored form does
// not hold are zero); Put writes every byte of the stored form.
void ppPut(uint8_t* at, const KRpsPlatformPairStruct& r);
void ppGet(const uint8_t* at, KRpsPlatformPairStruct& r);
void policyPut(uint8_t* at, const KRpsPolicyStruct& r);
void policyGet(const uint8_t* at, KRpsPolicyStruct& r);
void jobParamsPut(uint8_t* at, const KRpsJobParamsStruct& r);
void jobParamsGet(const uint8_t* at, KRpsJobParamsStruct& r);
void schedPut(uint8_t* at, const KRpsSchedStruct& r);
void schedGet(const uint8_t* at, KRpsSchedStruct& r);
void rulesPut(uint8_t* at, const KRpsRulesStruct& r);
void rulesGet(const uint8_t* at, KRpsRulesStruct& r);
void lastRunPut(uint8_t* at, const KRpsLastRunDataStruct& r);
void lastRunGet(const uint8_t* at, KRpsLastRunDataStruct& r);

// The user name field (260 characters, NUL-terminated): a longer name is
// cut.
void userPut(uint8_t* at, std::u16string_view user);
std::u16string userGet(const uint8_t* at);

inline uint32_t versionGet(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace psrec
