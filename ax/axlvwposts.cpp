#include "axlvwposts.h"

#include "axlvw.h"
#include "terminal/handletable.h"

namespace {

kr::HandleTable<CAxLvw>& postTargets() {
    static kr::HandleTable<CAxLvw> t;
    return t;
}

} // namespace

uintptr_t axLvwPostTarget(CAxLvw* list) { return postTargets().Add(list); }

void axLvwPostForget(CAxLvw* list) { postTargets().RemoveAll(list); }

void axLvwPost(uintptr_t context, void* data) {
    // Queued under the table's lock: the list cannot forget its words and
    // go between the look-up and the post.
    postTargets().With(context, [data](CAxLvw* list) { list->PostNotify(0, data); });
}
