// What the NT store's files share among themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/store/nt/ntds.h"
#include "service/tm/tmpm.h"

struct KRsfStorePathStruct;

namespace ntinternal {

// "NT File Store Dynamic Support" at a verbosity level (1 when not given).
template <class... A>
void dsTrace(uint32_t level, std::u16string_view format, const A&... args) {
    if (__ntdsGlobals.DynamicScreen && piciVolumeLevelGet() >= level)
        piciPrintf(__ntdsGlobals.DynamicScreen, format, args...);
}
template <class... A>
void dsPrint(std::u16string_view format, const A&... args) {
    dsTrace(1, format, args...);
}
template <class... A>
void dsPrintAlways(std::u16string_view format, const A&... args) {
    dsTrace(0, format, args...);
}

uint32_t ntdsWindowsErrorOfErrno(int error);
// The transfer types whose object is a folder.
bool folderKind(uint32_t transferType);
// A folder (or volume root) that the task's mapping (or its rules) give no
// replica path, such as one above a source root: it is not sent.
bool folderLeftOut(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* object, uint32_t transferType);
// The IPv4 address of the task's partner (loopback for self-replication).
uint32_t ntdsPartnerAddressGet(__tmpmPolicySpecStruct* spec);
std::u16string ntdsHostNameGet();

// The names under which a source task could not send an object whole: the
// synchronization's turn came while the object was away under another name
// (a rename on its way), or a rename sent with its object found it moved on
// already. The replica holds no whole copy of it under any name, so the
// rename that moves it next sends it, whenever that comes. Made with the
// source's store memory and freed with it.
void ntdsUnsentMake(__tmpmPolicySpecStruct* spec);
void ntdsUnsentFree(__tmpmPolicySpecStruct* spec);
void ntdsUnsentAdd(__tmpmPolicySpecStruct* spec, const std::u16string& path);
bool ntdsUnsentHas(__tmpmPolicySpecStruct* spec, const std::u16string& path);
// TRUE when the name was one; it is one no more.
bool ntdsUnsentTake(__tmpmPolicySpecStruct* spec, const std::u16string& path);

// The "ntds\" commands: the three that need journaling, or OFTDump.
void ntdsCommandsRegister(BOOLEAN journaling);
void ntdsCommandsUnregister();

// The read of a source object's data for its transfer (pread(2)); tests
// put a failing one in its place.
extern ssize_t (*ntftSourceRead)(int fd, void* buffer, size_t length, off_t at);

}  // namespace ntinternal
