#include "axlvwposts.h"

#include <map>
#include <mutex>

#include "axlvw.h"

namespace {

struct PostTargets {
    std::mutex lock;
    std::map<uintptr_t, CAxLvw*> lists;
    uintptr_t next = 1;
};
PostTargets& postTargets() {
    static PostTargets t;
    return t;
}

} // namespace

uintptr_t axLvwPostTarget(CAxLvw* list) {
    PostTargets& t = postTargets();
    std::lock_guard guard(t.lock);
    const uintptr_t word = t.next++;
    t.lists[word] = list;
    return word;
}

void axLvwPostForget(CAxLvw* list) {
    PostTargets& t = postTargets();
    std::lock_guard guard(t.lock);
    std::erase_if(t.lists, [list](const auto& entry) { return entry.second == list; });
}

void axLvwPost(uintptr_t context, void* data) {
    PostTargets& t = postTargets();
    std::lock_guard guard(t.lock);
    const auto it = t.lists.find(context);
    if (it != t.lists.end())
        it->second->PostNotify(0, data);
}
