// Finding a policy specification from a console command: by policy name,
// or by an address the console was given. The specification is held by a
// find handle (so not destroyed) while `f` runs with it.
#pragma once

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/tm/tmpm.h"

// Side of a replication task wanted by tmpmPolicyNamedDo.
enum tmpmSide : int { tmpmSideTarget = 0, tmpmSideSource = 1, tmpmSideAny = 2 };

// Runs `f` with the first specification of a `taskType` task (replication
// unless told) that `match` accepts; false when there is none.
template <class Match, class F>
bool tmpmPolicyWalkDo(Match match, F f, uint32_t taskType = KRtmTaskTypeRS) {
    __tmpmFindHandle find = tmpmPolicyFindOpen(taskType);
    bool found = false;
    TRY {
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s; s = tmpmPolicyFindNext(find)) {
            if (!match(s)) continue;
            found = true;
            f(s);
            break;
        }
    } CATCH {
        tmpmPolicyFindClose(find);
        THROW_LAST;
    } END
    tmpmPolicyFindClose(find);
    return found;
}

// The first specification of a policy of that name (without regard to
// case) that is no restore kind, on the wanted side.
template <class F>
bool tmpmPolicyNamedDo(const char16_t* name, tmpmSide side, F f) {
    return tmpmPolicyWalkDo(
        [&](__tmpmPolicySpec s) {
            const char16_t* policy = tmpmPolicyNameGet(s);
            const bool source = s->ComponentMemory.Replication.SourceMachine != FALSE;
            return (side == tmpmSideAny || source == (side == tmpmSideSource)) &&
                   !tmpmIsRestoreKind(s->TaskParams.Parameters.jobtype) && policy && kr::u16iequal(policy, name);
        },
        f);
}

// Runs `f` with `address` when it is a live specification of a replication
// task; false when it is not one.
template <class F>
bool tmpmPolicyLiveDo(const void* address, F f) {
    return tmpmPolicyWalkDo([&](__tmpmPolicySpec s) { return s == address; }, f);
}
