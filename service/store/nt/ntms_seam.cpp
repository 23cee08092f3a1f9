// NT store path mapping, seam: copies the path unchanged.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/nt/ntms.h"

// Copies the source and its terminator after passing its name to imSeamCall, ignoring the map flag
// and the mapping object. Size is in bytes: ten characters need 22.
BOOLEAN ntmsPathMapIf(char16_t* buffer, uint32_t size, const char16_t* source, BOOLEAN, void*) {
    imSeamCall("ntmsPathMapIf");
    const std::size_t length = kr::u16len(source);
    if ((length + 1) * 2 > size) THROW(ntmsErrorPathTooLong);
    std::memcpy(buffer, source, (length + 1) * 2);
    return FALSE;
}
