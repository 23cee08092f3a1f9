// The event records of the notification channel as this module writes
// them (tiwire.h gives their layout), and the byte helpers they share.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "service/cs/csrecords.h"

namespace ti {
void put16(std::vector<uint8_t>& r, uint32_t at, uint32_t v);
void put32(std::vector<uint8_t>& r, uint32_t at, uint32_t v);
uint32_t get32(const std::vector<uint8_t>& r, uint32_t at);
void putText(std::vector<uint8_t>& r, uint32_t at, std::u16string_view text);
void putJob(std::vector<uint8_t>& r, uint32_t at, const KRecJobDescriptorStruct& job);
// A zero-filled record with its header.
std::vector<uint8_t> eventRecord(uint32_t type, uint32_t nBytes);
// A fixed text field's text, without its terminator, at most capacity - 1.
std::u16string_view fieldText(const char16_t* field, size_t capacity);
}  // namespace ti

// Event 2 of a job and event 8 of a platform pair.
std::vector<uint8_t> tiJobNewRecord(const KRecjcJobInfoStruct& job);
std::vector<uint8_t> tiPPNewRecord(const KRpsPlatformPairStruct& pair);
// "NotInDRMode" ... "Restoring" for the states 1 to 7, else null.
const char16_t* tiDRStateName(uint32_t state);
