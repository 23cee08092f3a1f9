// Objects sent whole into a Holdfast task: received straight into new
// protection slots, and stored as their objects' data when the play takes
// them (the synchronization's object-transferred entry, a rename into the
// policy, a rename sent again with its object, a reprotect request).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;
struct scssSyncEntry;

// Received objects of Holdfast tasks go into protection slots from the
// start to the stop.
void hxxferInitialize();
void hxxferDeinitialize();

// The entry's object now has its data in `path`: an open cache file is
// closed (its size recorded; reopened on next use) and the path the entry
// remembers becomes this one.
void _hxdsCacheFileNameChangeNotify(__ssscOpenFileTableEntry entry, const char16_t* path);
// The transfer's received file becomes the object's data (a file, or an
// object with named streams; anything else gives its slot back), with its
// properties and security, modified and transaction-safe at `stamp`.
// FALSE while the reservation is pending.
BOOLEAN __hxdsTransferredObjectStore(__tmpmPolicySpecStruct* spec, ssscftEntry transfer,
                                     __ssscOpenFileTableEntry entry, uint32_t stamp);
// A rename into the policy: the object (and a folder's contents) sent with
// it is stored under `path`. FALSE until it has arrived.
BOOLEAN _hxdsRenameIntoPolicyPlay(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, const char16_t* path,
                                  uint64_t time);
// A rename the source sends again with its object (the rename-resent
// mark): TRUE once that object has arrived or was abandoned; the play
// waits for it before it plays the rename.
BOOLEAN _hxdsResentObjectArrived(__tmpmPolicySpecStruct* spec, const char16_t* path);
// After the resent rename is played: its object is stored into `entry`,
// the entry that carries the new name `path` (null: the path's own entry,
// as a reprotect request stores it), or given back when `keep` is FALSE
// (the rename left no object under `path`). FALSE while a reservation is
// pending.
BOOLEAN _hxdsRenameResentStore(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, const char16_t* path,
                               uint64_t time, BOOLEAN keep);
BOOLEAN _hxdsReProtectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked);
// The synchronization's object-transferred entry; FALSE until the object
// has arrived or while its reservation is pending.
BOOLEAN _hxssObjectTransferedProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
