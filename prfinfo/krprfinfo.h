// The counter provider libkrprfinfo.so as the performance library calls it.
//
// The library exports these three functions with C linkage and nothing
// else; Linux has no ordinals or decorated names, so the names are the
// contract. A caller loads the library (dlopen), looks the three up by the
// names that the service's "Performance" key gives (dlsym), calls Open
// once, Collect any number of times, and Close.
#pragma once

#include <cstdint>

// Results other than 0.
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;  // Open: the lock block cannot be had
inline constexpr uint32_t ERROR_MORE_DATA = 234;     // Collect: the buffer is too small

extern "C" {

// Attaches to the service's counter block, or makes and lays it out when
// the service has none yet. `deviceNames` is ignored. 0, 6, or an errno
// value of the failed block operation.
using PrfDataOpenProc = uint32_t(const char16_t* deviceNames);

// Copies the objects that `valueName` selects ("Global" in any case: all;
// otherwise those whose name index occurs as a whole number in it) to
// *data, which holds *totalBytes bytes. On 0 *data has moved past the
// copy, *totalBytes is the bytes copied and *numObjectTypes the objects;
// a failure to read the block gives 0 with both counts 0. 234 when the
// buffer is too small (both counts 0, *data unchanged).
using PrfDataCollectProc = uint32_t(const char16_t* valueName, void** data, uint32_t* totalBytes,
                                    uint32_t* numObjectTypes);

// 0; the block stays mapped until the library is unloaded.
using PrfDataCloseProc = uint32_t();

PrfDataOpenProc PrfData_Open;
PrfDataCollectProc PrfData_Collect;
PrfDataCloseProc PrfData_Close;

}  // extern "C"
