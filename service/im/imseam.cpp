// Seams: the record of calls into modules that are not built yet.
#include "service/im/imseam.h"

#include <map>
#include <mutex>

#include "base/pi/pie.h"

namespace {

// Keeps one process-wide record of seam calls, together with the failures, values and actions a
// test has armed by name. imSeamCall is the working path: it records the text, looks up what is
// armed, runs the action and then throws the code. The set and clear routines prepare or reset
// that state, and a single mutex guards all of it.
struct State {
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<std::string, uint32_t, std::less<>> failures;
    std::map<std::string, uint64_t, std::less<>> values;
    std::map<std::string, std::function<void()>, std::less<>> actions;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void imSeamCall(std::string_view call) {
    State& s = state();
    uint32_t code = 0;
    std::function<void()> action;
    {
        // The lock ends with this block, and the action is copied out first, so an action may
        // itself call these routines without deadlock. The failure code is also read here, so
        // arming a failure from inside the action affects later calls only.
        std::lock_guard guard(s.lock);
        s.calls.emplace_back(call);
        // With no blank, find gives npos and the whole call is the name; "open tape1" is looked up
        // as "open".
        const std::string_view name = call.substr(0, call.find(' '));
        auto it = s.failures.find(name);
        if (it != s.failures.end()) code = it->second;
        auto a = s.actions.find(name);
        if (a != s.actions.end()) action = a->second;
    }
    if (action) action();
    if (code) THROW(code);
}

void imSeamActionSet(std::string_view name, std::function<void()> action) {
    std::lock_guard guard(state().lock);
    if (action)
        state().actions[std::string(name)] = std::move(action);
    else
        state().actions.erase(std::string(name));
}

std::vector<std::string> imSeamCallsGet() {
    std::lock_guard guard(state().lock);
    return state().calls;
}

void imSeamCallsClear() {
    std::lock_guard guard(state().lock);
    state().calls.clear();
}

void imSeamFailSet(std::string_view name, uint32_t code) {
    std::lock_guard guard(state().lock);
    if (code)
        state().failures[std::string(name)] = code;
    else
        state().failures.erase(std::string(name));
}

uint64_t imSeamValueGet(std::string_view name, uint64_t fallback) {
    std::lock_guard guard(state().lock);
    auto it = state().values.find(name);
    return it == state().values.end() ? fallback : it->second;
}

void imSeamValueSet(std::string_view name, uint64_t value) {
    std::lock_guard guard(state().lock);
    state().values[std::string(name)] = value;
}

void imSeamReset() {
    std::lock_guard guard(state().lock);
    state().calls.clear();
    state().failures.clear();
    state().values.clear();
    state().actions.clear();
}
