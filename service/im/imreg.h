// Registration with target servers: this server keeps the names of its
// target servers in "TSList" of the Config dataset, opens a session to each,
// registers itself over it and keeps the session; a broken session is
// registered again after a pause.
//
// The list lives in imGlobal.ListTS and is guarded, with every field of its
// records, by imGlobal.MutexListTS.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/cs/cssession.h"

inline constexpr uint32_t imTSNameChars = 128;           // with the terminator
inline constexpr uint32_t imTSListReadBytes = 64000;     // at most this much of "TSList" is read
inline constexpr uint32_t imTSListGetMax = 10;
inline constexpr uint32_t imRegMemoryId = 2;             // the record rides on its session under this id
inline constexpr pidtTime imRegRetrySeconds = 30;
inline constexpr pidtTime imRegWaitRetrySeconds = 120;   // while waiting for an upgrade or the end of DR mode
inline constexpr char16_t imTSListValueName[] = u"TSList";
inline constexpr char16_t imRegConsoleUser[] = u"<SRVTERM>";
inline constexpr char16_t imRegSystemUser[] = u"<System>";

inline constexpr uint32_t imErrorTSNotListed = 0x902C2001;
inline constexpr uint32_t imErrorTSListed = 0x902C2002;
inline constexpr uint32_t imErrorTSNameTooLong = 0x902C2003;
inline constexpr uint32_t imStatusNoCommonVersion = 0x902C2005;
inline constexpr uint32_t imStatusTSAdded = 0x902C200A;
inline constexpr uint32_t imStatusTSDeleted = 0x902C200B;
inline constexpr uint32_t imStatusTSNotConfigured = 0x902C200C;

// What the target answers that changes how registration goes on.
inline constexpr uint32_t imRegTargetNoVersion = 0x90200E15;
inline constexpr uint32_t imRegTargetDRMode = 0x9021100E;
inline constexpr uint32_t imRegTargetNotConfigured = 0x90221402;
inline constexpr uint32_t imRegMemoryNotSet = 0x90200E0D;
// The target's name translates to no address: most likely mistyped, so
// the first such failure of a target goes to the status log.
inline constexpr uint32_t imRegTargetNameUnknown = 0x90200E25;

struct __imRegServer {
    char16_t TSName[imTSNameChars];
    KRcsHandle csHandle;
    uint32_t nUnsuccessfulAttempts;
    pidtTime timeLastTry;
    BOOLEAN bTrying;
    BOOLEAN bDelete;
    BOOLEAN bWaitForVersionUpgrade;
    BOOLEAN bWaitForNotDRMode;
    BOOLEAN bCSHandleInvalid;
};

// The module row "imreg".
void imregInitialize();
void imregDeinitialize();

void __imRegisterAllThread(void* unused);
void __imRegisterOneThread(void* record);
void __imRegCSInvalidNotify(void* record);

// Copies the first names (at most 10) in list order; the count.
uint32_t imTSListGet(char16_t names[imTSListGetMax][imTSNameChars]);
// The list as a multi-string in `buffer` (`size` bytes); FALSE with count
// and bytes 0 when the names do not fit.
BOOLEAN imTSListMultiSzGet(uint32_t size, uint32_t* count, uint32_t* bytes, char16_t* buffer);
// Throw 0x902C2002 (already listed, any case), 0x902C2001 (not listed),
// 0x902C2003 (a name of 128 characters or more), each with ServerName.
void imTSAdd(const char16_t* user, const char16_t* name);
void imTSDelete(const char16_t* user, const char16_t* name);
// Stores the names not marked for deletion as "TSList"; the caller holds
// the list mutex.
void imTSListRewrite();

void imregCommandsRegister();

// Walks the list; the caller holds the list mutex.
__imRegServer* __imRegFirst();
__imRegServer* __imRegNext(__imRegServer* record);
