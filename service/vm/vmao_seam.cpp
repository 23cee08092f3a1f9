// Holdfast objects, seam: a handle is a token that names its path.
#include <string>

#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/vm/vmao.h"

// Object calls that report themselves through imSeamCall and keep no object list. A handle is a
// heap copy of the path name: the open allocates it, the other calls read the path from it, and
// the close deletes it, so a handle must not be used after its close.
struct _vmObjectStruct {
    std::string path;
};

_vmObjectHandle vmaoObjectOpenByPath(KRsfStorePath path, KRtmTaskID, uint32_t kind, uint32_t, BOOLEAN* created) {
    std::string name = kr::toOs(path->Name);
    imSeamCall("vmaoObjectOpenByPath " + std::to_string(kind) + " " + name);
    if (created) *created = imSeamValueGet("vmaoObjectOpenByPath created", FALSE) ? TRUE : FALSE;
    return new _vmObjectStruct{name};
}
void vmaoObjectClose(_vmObjectHandle handle) {
    imSeamCall("vmaoObjectClose " + handle->path);
    delete handle;
}
BOOLEAN vmaoReserve(_vmObjectHandle handle, uint32_t type, BOOLEAN, uint32_t, vmReserveCallback, void*,
                    vmReserveCallback, void*) {
    imSeamCall("vmaoReserve " + std::to_string(type) + " " + handle->path);
    return TRUE;
}
void vmaoRelease(_vmObjectHandle handle) { imSeamCall("vmaoRelease " + handle->path); }
void vmaoObjectTransactionSafe(_vmObjectHandle handle, uint32_t timeStamp) {
    imSeamCall("vmaoObjectTransactionSafe " + std::to_string(timeStamp) + " " + handle->path);
}
void vmaoObjectHSMRestore(KRsfStorePath path, const void*, _vmObjectHandle handle) {
    // A given path wins over the handle's; with both null the entry ends in the space after the
    // call's name.
    imSeamCall("vmaoObjectHSMRestore " + (path ? kr::toOs(path->Name) : handle ? handle->path : std::string()));
}
