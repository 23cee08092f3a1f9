// Registry protection: a source replication task saves every machine key
// of the registry and the service user's hive to files and sends them to
// the partner as hive objects, and sends each listed user's hive from its
// place; a registry restore's hive files are put in force at the next
// start of the service (the live key is kept as an export in SaveDir).
//
// On Linux the hives are the registry store (platform/registry). The
// machine hive's top-level keys (never HARDWARE or CLONE) stand for the
// machine hives, the service user's own hive for ".DEFAULT".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"

struct __tmpmPolicySpecStruct;

struct __rgTaskMemory {
    BOOLEAN ThreadComplete;    // the protection thread has ended
    BOOLEAN DestSyncComplete;  // the protection thread may end
};

enum : uint32_t {
    rgErrorCancelled = 0x90352D01,
    rgErrorKeyOpen = 0x90352D02,
    rgErrorKeySave = 0x90352D03,
    rgErrorKeyLoad = 0x90352D04,
    rgErrorFileReplace = 0x90271960,
};

// The neighbours the protection thread calls: the NT store's
// synchronization journal and its completion entry, the synchronization
// manager's figures. The service program fills them before its rows start;
// the registry module is also linked into programs that have neither, and
// there an unset call is skipped.
struct rgHooksStruct {
    void (*ntssSyncJournalGet)(__tmpmPolicySpecStruct* spec) = nullptr;
    void (*ntssSyncJournalRelease)(__tmpmPolicySpecStruct* spec) = nullptr;
    void (*ntssSynchronizationCompleteNotify)(__tmpmPolicySpecStruct* spec) = nullptr;
    void (*smRegProtectSyncDone)(__tmpmPolicySpecStruct* spec) = nullptr;
};
extern rgHooksStruct rgHooks;

// Row "rg": the screen "Registry Service", the settings and TempDir.
void rgInitialize();
void rgDeinitialize();

void rgPolicyMemInitialize(__tmpmPolicySpecStruct* spec, BOOLEAN isSource);
void rgPolicyMemFree(__tmpmPolicySpecStruct* spec);
void rgProtectStart(__tmpmPolicySpecStruct* spec);
void rgProtectStop(__tmpmPolicySpecStruct* spec);
void rgProtectCancel(__tmpmPolicySpecStruct* spec);
void rgPolicyCancel(__tmpmPolicySpecStruct* spec);
// Puts the hive files of a completed registry restore in force (at the
// next start) and destroys the task's transfer entries.
void rgLoadKeys(__tmpmPolicySpecStruct* spec);

// Root keys as the designed save and load name them.
enum rgRootKey : uint32_t { rgRootLocalMachine = 0, rgRootUsers = 1 };
// Saves a key (on HKEY_USERS only ".DEFAULT", the service user's hive) to
// a Linux file; throws 0x90352D02 / 0x90352D03.
void __rgKeySave(rgRootKey root, const std::u16string& keyName, const std::string& file);
// Schedules the replacement of a key by a file at the next start, the live
// key going to `oldFile`; throws 0x90352D04.
void __rgKeyLoad(rgRootKey root, const std::u16string& keyName, const std::string& newFile,
                 const std::string& oldFile);

// Applies the scheduled replacements of both hives; a failure is written
// to the event log and leaves that key as it was. Called by the host
// before its first module row reads the registry.
void rgPendingReplacementsApply();

// The settings as read at the row's start (Linux paths).
std::string rgTempDirGet();
std::string rgSaveDirGet();
