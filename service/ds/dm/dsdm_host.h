// What the record database needs of the program that hosts it.
//
// The record database is a library: the service links it, and so do tests.
// Status management, the event log and the restart of the service live in
// the service program, so the service hands them over before the row
// "dsdm" runs. Without them the failure mode is still entered, printed and
// reported as an assertion, but no status is set and the process goes on,
// which is what tests need.
#pragma once

#include <cstdint>
#include <string>

struct dsdmHostServices {
    // The registry key (below HKEY_LOCAL_MACHINE) holding the values
    // ProtectedDatasetDirectory, UnprotectedDatasetDirectory and
    // JournalRoot; null for the service's root key.
    const char16_t* RootKey = nullptr;
    // Records the code as the server's status and raises its alert
    // (ecsmStatusSet with no job and alert TRUE).
    void (*StatusSet)(uint32_t code) = nullptr;
    // Writes the alert of an error caught by the flush thread
    // (ecamErrorEventLog).
    void (*ErrorEventLog)(uint32_t code) = nullptr;
    // Restarts the service (imPanicRestart); may not return.
    void (*PanicRestart)() = nullptr;
};

// Copies the services; call before dsdmInitialize. The root key text must
// outlive the record database.
void dsdmHostServicesSet(const dsdmHostServices& services);
const dsdmHostServices& dsdmHostServicesGet();

// A folder setting of the services' root key in canonical form, or
// `fallback` beneath the installation root when it is missing or empty.
std::u16string dsdmFolderSettingGet(const char16_t* value, const char* fallback);

// The service's root key, used when no other key is set.
inline constexpr char16_t dsdmDefaultRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";
