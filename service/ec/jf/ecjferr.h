// The job error policy: one scheme for the error callbacks of every job
// type that runs on a task. Each member (replication here; registry
// replication, restore and registry restore with their rows) gives its
// classification, its texts, what its Continue errors mean and its Abort
// and Restart threads; the scheme finds the half, holds an error back
// while the job starts, ignores errors of a job that is ending, and acts.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/gs/gsea.h"
#include "service/ec/jc/ecjc.h"
#include "service/tm/tmid.h"

enum class ecjfErrorKind { Abort, ConnectionLoss, Continue, Restart };

// The message table of one member; "%s" is the job's text form.
struct ecjfErrorTexts {
    const char* find;             // the reference's text
    const char16_t* noRecord;
    const char16_t* type;         // "...Error - %s - Type='%s'"
    const char16_t* terminating;
    const char* afterCompleting;
    const char* withinConnectionLoss;
    const char* withinContinue;
    const char* withinRestart;
    const char16_t* waitedTooLong;
    const char16_t* waiting;
    const char* beforeDelay;
    const char* inError;
    const char* continuable;
    const char* connectionLoss;
    const char16_t* abortStart;
    const char16_t* abortFailed;
    const char* abortThread;
    const char16_t* restartStart;   // null: no Restart kind
    const char16_t* restartFailed;
    const char* restartThread;
    const char16_t* invalidateCaller;
};

struct ecjfErrorMember {
    const ecjfErrorTexts* texts;
    // Kind of `code` reported on the half (TRUE source).
    ecjfErrorKind (*classify)(uint32_t code, BOOLEAN bSource);
    // While the job starts or restarts: true when the kind waits for the
    // start to be over, false when it is dropped.
    bool (*waitsWhileStarting)(ecjfErrorKind kind);
    // The member's bInError of the half's private state, or null when the
    // half has none.
    std::atomic<uint8_t>* (*inErrorOf)(ecjcActiveJobDescriptor record);
    // A Continue error on the half (the reference is held).
    void (*onContinue)(ecjcActiveJobDescriptor record, uint32_t code, __gseaInfo* info);
    // An Abort's restart flags are cleared by its thread (restore
    // members), else at once by the scheme (replication members).
    bool abortThreadClearsRestart;
    // The bodies of the member's Abort and Restart threads (null: the
    // member has no Restart kind).
    void (*abortBody)(ecjcActiveJobDescriptor record);
    void (*restartBody)(ecjcActiveJobDescriptor record);
    // An object the half's replica had no room for, which the store left
    // out and went on without (null: the member has none): a Continue,
    // held back like an Abort while the job starts, so that no report of
    // one is lost.
    bool (*leftOut)(ecjcActiveJobDescriptor record, uint32_t code);
};

namespace ecjferr {
// The members' thread bodies: cancel, or restart, the job of the record
// and drop the reference the thread was given.
void abortThread(ecjcActiveJobDescriptor record, const ecjfErrorTexts& texts, bool clearRestart);
void restartThread(ecjcActiveJobDescriptor record, const ecjfErrorTexts& texts);
}  // namespace ecjferr

// The scheme; fails with 0x90242103 when the half has gone, and with the
// error of an Abort or Restart thread that cannot be started (its count
// and reference given back first).
void ecjfErrorPolicy(const ecjfErrorMember& member, KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);
const char16_t* ecjfErrorKindName(ecjfErrorKind kind);
