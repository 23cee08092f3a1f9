// What the job types that run on tasks share inside job functions: the
// start of a half's test execution thread, and the states in which a
// half's reported errors are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/ec/jf/ecjf.h"

// Starts a half's test execution thread: a new block (its event open) is
// put into `slot`, the record referenced (`refText`) and `body` started
// with makeArg(block), counted among job control's workers. When the
// thread cannot start, everything is given back (freeArg, `failText`)
// and the error passes on.
void ecjfTestExecStart(ecjcActiveJobDescriptor record, ecjfTestExecInfo*& slot, const std::u16string& name,
                       void (*body)(void*), const std::function<void*(ecjfTestExecInfo*)>& makeArg,
                       const std::function<void(void*)>& freeArg, const char* refText, const char* failText);
// What a half's test execution thread plays for ec\TestJobInject's
// directives: the type's completion and error callbacks. `tag` names the
// thread in its screen lines and reference notes.
struct ecjfTestExecPlay {
    const char16_t* tag;
    std::function<void(const KRecJobDescriptorStruct*)> complete;
    std::function<void(const KRecJobDescriptorStruct*, uint32_t, __gseaInfo*)> error;
    // A cancel, which sets the block's event, ends the thread.
    bool endOnCancel = false;
};
// ecjfTestExecStart with a thread that plays `play`.
void ecjfTestExecPlayStart(ecjcActiveJobDescriptor record, ecjfTestExecInfo*& slot, const std::u16string& name,
                           const ecjfTestExecPlay& play, const char* refText, const char* failText);
// The body of a half's completion thread (its reference on the record is
// given back at the end): job control told the job is complete and the
// completed status set; when that fails, the failure status and `cancel`.
// `tag` names the thread in its screen lines and reference notes; with
// `completing` the state is Completing first.
void ecjfCompleteThreadRun(ecjcActiveJobDescriptor record, const char16_t* tag, bool completing,
                           void (*cancel)(ecjcActiveJobDescriptor));
// TRUE for the states of a job half that is ending or being taken down
// (Canceling, Canceled, Expiring, Expired, Aborting, Aborted, Completed,
// Disconnected, Completing): errors reported for it are ignored.
bool ecjfJobEnding(uint32_t state);
