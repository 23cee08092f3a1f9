// The SNMP agent's alert queue as the agent and the service both see it:
// the names of its shared memory and of its two named semaphores, and the
// queue's layout (little-endian). Head: +0 unused, +4 head index, +8 tail
// index (-1: none), +12 the first free entry, +16 how many are queued.
// Entry: +0 the next entry's index (-1: none), +4 in use (one byte), +8
// the alert code minus 0x400.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecamsnmp {

constexpr char kQueue[] = "KRSNMPShrMem";
constexpr char kMutex[] = "KRSNMPMutex";
constexpr char kEvent[] = "KRSNMPEvent";
constexpr std::size_t kQueueBytes = 1220;
constexpr int32_t kEntries = 100;
constexpr std::size_t kHead = 20, kEntryBytes = 12;

}  // namespace ecamsnmp
