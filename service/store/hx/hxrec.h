// The Holdfast store type's part of a task's memory.
#pragma once

#include "service/store/sf/sfsp.h"

struct _sshxPolicySpecificMem {
    KRsfStorePath DCVolumeRoot;  // owned by the task, or null
};
