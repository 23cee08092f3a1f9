// Key indexes of the record database.
//
// Each key of a dataset has an index beside the dataset file: a disk hash
// table that maps a key value to the number of the record carrying it, so
// that every key is unique within its dataset and a record can be found by
// key without a scan. The index of key k of the dataset file P is the file
// P followed by k as three digits ("Config.DSS000" for key 0).
//
// Key values are passed by address: a zero-terminated UTF-16 string for a
// string key, a uint32_t for a number key. One index serialises its own
// operations; different indexes work in parallel.
#pragma once

#include <cstdint>
#include <string>

#include "base/pi/pism.h"
#include "service/gs/gsh.h"

// --- Error codes ----------------------------------------------------------
// No record carries the key value.
inline constexpr uint32_t dsiiErrorKeyMissing = 0x90060A07;
// The key value is already in the index.
inline constexpr uint32_t dsiiErrorKeyDuplicate = 0x90060A0E;
// A key type other than string or number.
inline constexpr uint32_t dsiiErrorKeyType = 0x90060A04;
// A null handle, key value or file name.
inline constexpr uint32_t dsiiErrorArgument = 0x90060A11;

// The key types; they equal the hash tables' TypeCHARPZ and TypeUINT32.
inline constexpr uint32_t dsiiKeyCHARPZ = TypeCHARPZ;
inline constexpr uint32_t dsiiKeyUINT32 = TypeUINT32;

// The layout of every index table.
inline constexpr uint16_t dsiiDataSize = 4;        // the record number
inline constexpr uint16_t dsiiKeysPerBucket = 16;  // doubled by the table when it must
inline constexpr uint32_t dsiiMaxKeys = 5;         // keys 0 to 4 of a dataset

struct __dsiiHandleStruct {
    __gshHandle HashHandle = nullptr;
    __pismMutex HashProtection = nullptr;
};
typedef __dsiiHandleStruct* __dsiiHandle;

// The index file of key `keyNumber` (0 to 4) of the dataset file `datasetPath`.
std::u16string dsiiFilename(const std::u16string& datasetPath, uint32_t keyNumber);

// Creates the index file (replacing one of the same name) and opens it.
// `keySize` is the largest string key in bytes with its terminating zero;
// a number key is always 4 bytes whatever is given. On a failure the file
// is removed again.
__dsiiHandle dsiiCreate(const char16_t* filename, uint32_t keyType, uint16_t keySize);
// Opens an existing index file; a table that is not a key index is refused
// (0x90010C0A).
__dsiiHandle dsiiOpen(const char16_t* filename);
// Writes the changed parts and closes; the handle is gone even when the
// final write fails (its error is thrown).
void dsiiClose(__dsiiHandle handle);
void dsiiDelete(const char16_t* filename);

void dsiiKeyAdd(__dsiiHandle handle, const void* keyValue, uint32_t recordNumber);
void dsiiKeyDelete(__dsiiHandle handle, const void* keyValue);
uint32_t dsiiKeyLocate(__dsiiHandle handle, const void* keyValue);
void dsiiFlush(__dsiiHandle handle);

// Start-up and shutdown of the layer (the record database calls them).
// Start-up registers the console commands dsii/Create, dsii/Delete,
// dsii/Open, dsii/Close, dsii/KeyAdd, dsii/KeyDelete and dsii/KeyLocate.
void dsiiInitialize();
void dsiiDeinitialize();
void dsiiCommandRegister();
