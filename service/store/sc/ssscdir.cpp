// Store-common: the scanned-folder table of a source task, one tree per
// drive letter whose levels are splay trees of folder names.
//
// Names compare exactly (code unit order). Insertion does not splay, so
// names arriving in order form a chain; everything that walks a tree is
// iterative, and a search that misses splays the last node it visited, so
// that a run of names in order (a folder's subfolders, sorted) costs a
// constant amount per name instead of a walk down the whole chain.
#include <cstring>
#include <string>
#include <vector>

#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "service/store/sc/sssc.h"

namespace {

uint32_t dummyCounter = 0;
uint32_t& scanned() { return ssscGlobals.ScannedFolders ? *ssscGlobals.ScannedFolders : dummyCounter; }

bool isRoot(__ssscDirScannedTableEntry n) { return n->Parent == n; }

int compare(const char16_t* a, const char16_t* b) { return std::u16string_view(a).compare(b); }

__ssscDirScannedTableEntry nodeNew(std::u16string_view name) {
    auto* n = static_cast<__ssscDirScannedTableEntry>(pimMallocEx(sizeof(__ssscDirScannedTableEntryStruct), TRUE,
                                                                  KR_TAG("SCdt")));
    n->ContainerName = static_cast<char16_t*>(pimMallocEx((name.size() + 1) * 2, TRUE, KR_TAG("SCds")));
    std::copy(name.begin(), name.end(), n->ContainerName);
    n->Parent = n;
    ++scanned();
    return n;
}

// One rotation: x moves above its parent.
void rotate(__ssscDirScannedTableEntry x) {
    __ssscDirScannedTableEntry p = x->Parent;
    const bool pWasRoot = isRoot(p);
    __ssscDirScannedTableEntry g = p->Parent;
    if (p->LeftChild == x) {
        p->LeftChild = x->RightChild;
        if (x->RightChild) x->RightChild->Parent = p;
        x->RightChild = p;
    } else {
        p->RightChild = x->LeftChild;
        if (x->LeftChild) x->LeftChild->Parent = p;
        x->LeftChild = p;
    }
    p->Parent = x;
    if (pWasRoot) {
        x->Parent = x;
    } else {
        x->Parent = g;
        if (g->LeftChild == p) g->LeftChild = x;
        else g->RightChild = x;
    }
}

// Moves the node to the root of its tree.
void splay(__ssscDirScannedTableEntry x) {
    while (!isRoot(x)) {
        __ssscDirScannedTableEntry p = x->Parent;
        if (isRoot(p)) {
            rotate(x);
        } else if ((p->LeftChild == x) == (p->Parent->LeftChild == p)) {
            rotate(p);
            rotate(x);
        } else {
            rotate(x);
            rotate(x);
        }
    }
}

// The volume-relative components of a store path's volume part, after the
// drive; false when the path names no drive letter.
bool components(KRsfStorePath path, char16_t& drive, std::vector<std::u16string>& parts) {
    const char16_t* volume = sfspVolumePathGet(path);
    if (!volume || !(volume[0] >= u'A' && volume[0] <= u'Z') || volume[1] != u':') return false;
    drive = volume[0];
    std::u16string copy(volume + 2);
    ssscPathCursor cursor{copy.data(), nullptr};
    while (char16_t* part = ssscPathComponentNext(&cursor)) parts.emplace_back(part);
    return true;
}

}  // namespace

void ssscSplayInsert(__ssscDirScannedTableEntry parent, __ssscDirScannedTableEntry node) {
    node->Parent = node;
    node->LeftChild = node->RightChild = nullptr;
    if (!parent->RootLink) {
        parent->RootLink = node;
        return;
    }
    __ssscDirScannedTableEntry at = parent->RootLink;
    for (;;) {
        int c = compare(at->ContainerName, node->ContainerName);
        if (c == 0) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            return;
        }
        __ssscDirScannedTableEntry& side = c > 0 ? at->LeftChild : at->RightChild;
        if (!side) {
            side = node;
            node->Parent = at;
            return;
        }
        at = side;
    }
}

__ssscDirScannedTableEntry ssscSplayFind(__ssscDirScannedTableEntry* rootLink, const char16_t* name) {
    __ssscDirScannedTableEntry last = nullptr;
    for (__ssscDirScannedTableEntry at = *rootLink; at;) {
        last = at;
        int c = compare(at->ContainerName, name);
        if (c == 0) break;
        at = c > 0 ? at->LeftChild : at->RightChild;
    }
    if (!last) return nullptr;
    splay(last);
    *rootLink = last;
    return compare(last->ContainerName, name) == 0 ? last : nullptr;
}

void ssscSplayFree(__ssscDirScannedTableEntry node) {
    if (!node) return;
    // Unlink the node from its splay parent; what is below it goes with
    // it. The link that holds a root is its owner's to clear.
    if (!isRoot(node)) {
        __ssscDirScannedTableEntry p = node->Parent;
        (p->LeftChild == node ? p->LeftChild : p->RightChild) = nullptr;
    }
    std::vector<__ssscDirScannedTableEntry> stack{node};
    while (!stack.empty()) {
        __ssscDirScannedTableEntry n = stack.back();
        stack.pop_back();
        for (__ssscDirScannedTableEntry next : {n->RootLink, n->RightChild, n->LeftChild})
            if (next) stack.push_back(next);
        pimFree(n->ContainerName);
        pimFree(n);
        --scanned();
    }
}

void scDirScannedAdd(__tmpmPolicySpecStruct* spec, KRsfStorePath path, uint64_t listedFrom) {
    _ssscSourceInfo& s = ssscPolicyMemGet(spec)->Info.Source;
    char16_t drive = 0;
    std::vector<std::u16string> parts;
    if (!components(path, drive, parts)) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    pismMutexGuard guard(s.DirScannedTableMutex);
    __ssscDirScannedTableEntry& tree = s.DirScannedTable[drive - u'A'];
    if (!tree) tree = nodeNew(std::u16string{drive, u':'});
    __ssscDirScannedTableEntry at = tree;
    bool made = false;
    for (const std::u16string& part : parts) {
        __ssscDirScannedTableEntry next = made ? nullptr : ssscSplayFind(&at->RootLink, part.c_str());
        if (!next) {
            next = nodeNew(part);
            ssscSplayInsert(at, next);
            made = true;
        }
        at = next;
    }
    if (!made && at->ScanTime != 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    if (listedFrom) at->ScanTime = listedFrom;
    else pidt64BitTimeGet(&at->ScanTime);
    if (at->ScanTime == 0) at->ScanTime = 1;
}

BOOLEAN scDirScannedFind(__tmpmPolicySpecStruct* spec, KRsfStorePath path, __ssscDirScannedTableEntry* node) {
    _ssscSourceInfo& s = ssscPolicyMemGet(spec)->Info.Source;
    char16_t drive = 0;
    std::vector<std::u16string> parts;
    if (!components(path, drive, parts)) return FALSE;
    if (!parts.empty()) parts.pop_back();  // the parent folder is looked up
    pismMutexGuard guard(s.DirScannedTableMutex);
    __ssscDirScannedTableEntry at = s.DirScannedTable[drive - u'A'];
    for (const std::u16string& part : parts) {
        if (!at) break;
        at = ssscSplayFind(&at->RootLink, part.c_str());
    }
    if (node) *node = at;
    return at ? TRUE : FALSE;
}
