// Administration procedures, seam: the library status notice is recorded.
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/ms/jb/msjbti.h"

void tiLibraryStatusNotify(const KRmsJukeBoxStruct* jukebox, uint32_t status) {
    imSeamCall("tiLibraryStatusNotify " + kr::toOs(kr::format(u"%x %u", status, jukebox ? jukebox->ObjectId : 0)));
}
