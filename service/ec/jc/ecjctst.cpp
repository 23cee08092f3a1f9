// Job control's diagnostic commands (group "ec").
#include "base/cp/cp.h"
#include "platform/text/krfmt.h"
#include "service/ec/jc/ecjc_entry.h"

using namespace ecjc;

namespace {

CP_COMMAND(cmdGlobalGet, u"ec\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to ec Globals (__ecjcGlobal)\n",
           u"This command will return the pointer to the __ecGlobal structure. \n") {
    return reinterpret_cast<uintptr_t>(&__ecjcGlobal);
}

CP_COMMAND(cmdDumpAJDList, u"ec\\ecjcDumpAJDList:VOIDP",
           u"ecjcDumpAJDList: Prints out the contents of the global active job descriptor list\n",
           u"This command will iterate through the ec global active job descriptor list and print out the contents "
           u"for each descriptor in the list.\n") {
    JobControlLock jc;
    if (!__ecjcGlobal.activeJobs || __ecjcGlobal.activeJobs->empty()) {
        piciPrintf(screen, u"AJDList is empty.\n");
        return 0;
    }
    for (const auto& r : *__ecjcGlobal.activeJobs) {
        const std::u16string refs = r->ExtraRefs ? kr::format(u"RefCount:%d+%d", r->descRefCount.load(), r->ExtraRefs.load())
                                                 : kr::format(u"RefCount:%d", r->descRefCount.load());
        const __ecjcJobDescriptor& h = r->jobHistDescriptor;
        const std::u16string line = kr::format(
            u"%s\t%s\t- Type:%d\tState:%d   Role:%d\tDeleted:%d\tRestart:%d\tErrorRestart:%d\tNumErrorRestarts:%ld\t"
            u"Disconnected:%d\t%s",
            shortText(h.jobDesc), h.jobName, h.jobParams.jobtype, r->jobState, h.jobDesc.jobRole, r->bDescDeleted,
            r->bRestart, r->bErrorRestart, r->numErrorRestarts, r->bDisconnected.load(), refs);
        piciPrintf(screen, u"%s.\n", line);
    }
    return 0;
}

CP_COMMAND(cmdShowINIExcludes, u"ec\\ShowINIExcludes:VOID", u"ShowINIExcludes: Show excludes specified by the INI file\n",
           u"This command will display the excludes that were specified in the INI file\n") {
    uint32_t count = 0;
    KRoqRule* rules = nullptr;
    if (!ecjcExcludePathsGet(&count, &rules)) {
        piciPrintf(screen, u"<There are no INI exclude rules>\n");
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) piciPrintf(screen, u"%d. %s\n", i + 1, rules[i]->StorePath.Name);
    return 0;
}

}  // namespace

void ecjcCommandRegister() {
    cpCommandRegister(cmdGlobalGet);
    cpCommandRegister(cmdDumpAJDList);
    cpCommandRegister(cmdShowINIExcludes);
}
