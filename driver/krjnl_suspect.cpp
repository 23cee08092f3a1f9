// Suspect processes: programs whose changes are not journalled entry by
// entry; when one of them has written a protected file, its cleanup asks
// the target to fetch the file whole instead.
#include <fstream>

#include "driver/krjnl_internal.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

using namespace kr::nt;

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

void KrJnlRegistryPathSet(KR_JNL_DEVICE_EXTENSION* d, std::u16string_view key) {
    std::unique_lock lock(d->SuspectsLock);
    d->RegistryPath = key;
}

// Replaces the list under the exclusive lock. The old names go before the registry is read, so a
// missing value, a wrong type or a failed read leaves no suspects; only an unset registry path
// keeps the old list. A missing key or value counts as success.
NTSTATUS KrJnlSuspectsLoad(KR_JNL_DEVICE_EXTENSION* d) {
    std::unique_lock lock(d->SuspectsLock);
    if (d->RegistryPath.empty()) return STATUS_INVALID_PARAMETER;
    d->Suspects.clear();
    kr::reg::Value value;
    const kr::reg::Status s = kr::reg::Hive(kr::reg::Root::LocalMachine)
                                  .getValue(d->RegistryPath + u"\\Parameters", u"SuspectProcessList", value);
    if (s == kr::reg::Status::KeyNotFound || s == kr::reg::Status::ValueNotFound) return STATUS_SUCCESS;
    if (s != kr::reg::Status::Ok) return STATUS_UNSUCCESSFUL;
    if (value.type != kr::reg::Type::MultiSz) return STATUS_INVALID_PARAMETER;
    try {
        for (const std::u16string& name : value.strings) d->Suspects.push_back(kr::toOs(name));
    } catch (const std::bad_alloc&) {
        // A half-filled list is not kept.
        d->Suspects.clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The lock is dropped while /proc is read, so file access does not hold up a reload. The list may
// change in between; the second lock compares with the names current by then.
BOOLEAN KrJnlIsSuspectProcess(KR_JNL_DEVICE_EXTENSION* d, uint32_t processId) {
    {
        std::shared_lock lock(d->SuspectsLock);
        if (d->Suspects.empty() || processId == 0) return FALSE;
    }
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(processId) + "/comm"), comm);
    // A process that has already exited has no comm file, which leaves the name empty and the
    // answer FALSE.
    if (comm.empty()) return FALSE;
    std::shared_lock lock(d->SuspectsLock);
    for (const std::string& name : d->Suspects)
        if (sameName(name, comm)) return TRUE;
    return FALSE;
}
