// The media-set manager's rotation, seam (for programs and tests that do
// not link krpmms): records the calls and
// answers "overwrite nothing", "expire type 0" and "no tape expired"; a
// set is recorded with the value that tells one change from another (the
// overwrite options, the daily count) and answered by the next get.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/ms/pmms.h"

void pmmsInit() { imSeamCall("pmmsInit"); }
void pmmsDeinit() { imSeamCall("pmmsDeinit"); }

void pmmsMediaExpirationSet(KRmsMediaStruct*) { imSeamCall("pmmsMediaExpirationSet"); }

void pmmsOverwriteOptionsGet(uint32_t* options) {
    imSeamCall("pmmsOverwriteOptionsGet");
    *options = static_cast<uint32_t>(imSeamValueGet("pmmsOverwriteOptionsGet", 0));
}

void pmmsRotationInfoGet(uint32_t type, KRpmmsRotationInfoStruct* info) {
    imSeamCall(type == pmmsRotationLegacy ? "pmmsRotationInfoGet legacy" : "pmmsRotationInfoGet offsite");
    *info = KRpmmsRotationInfoStruct{};
    info->Type = type;
    info->ExpireType = static_cast<uint32_t>(imSeamValueGet("pmmsRotationInfoGet", 0));
}

void pmmsOverwriteOptionsSet(uint32_t options) {
    imSeamCall("pmmsOverwriteOptionsSet " + std::to_string(options));
    imSeamValueSet("pmmsOverwriteOptionsGet", options);
}

void pmmsRotationInfoSet(uint32_t type, const KRpmmsRotationInfoStruct* info) {
    imSeamCall(std::string(type == pmmsRotationLegacy ? "pmmsRotationInfoSet legacy " : "pmmsRotationInfoSet offsite ") +
               std::to_string(info->Daily));
    imSeamValueSet("pmmsRotationInfoGet", info->ExpireType);
}

BOOLEAN pmmsExpireWhenNeededTapeCheck() {
    imSeamCall("pmmsExpireWhenNeededTapeCheck");
    return static_cast<BOOLEAN>(imSeamValueGet("pmmsExpireWhenNeededTapeCheck", FALSE));
}

void pmmsRotationStop() { imSeamCall("pmmsRotationStop"); }
