// The file-system filter of the kr-jnl daemon: a FUSE pass-through file
// system mounted over a protected folder, so that programs keep their
// paths while every change passes the journal writer's callback table.
// The daemon opens the folder before it mounts over it and works beneath
// that descriptor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/krjnl.h"

struct KRJNL_FILTER;

struct KRJNL_FILTER_OPTIONS {
    std::string Folder;          // the Linux folder mounted over
    std::u16string Canonical;    // its canonical name ("C:\srv\data")
    uint64_t Volume = 0;         // the key of its volume record
    size_t DescriptorCache = 1024;  // descriptors of recently used files kept open
    int LoopThreads = 32;        // threads serving the mount, at most
};

// The descriptors all filters together may keep (open files and folders,
// the cache): the rest of the process's limit is the reserve of the
// device socket, its connections, the journals and requests under way.
// `descriptors` gives that budget from the limit as it is at the call; it
// is asked now, and again when the budget is spent or the system refuses
// a descriptor (the limit may have changed from outside). `exhausted` runs
// (on a serving thread) when a program's request is first refused for want
// of one, and again only after the filters have held fewer for a while.
void KrJnlFilterDescriptorsSet(std::function<uint64_t()> descriptors, std::function<void()> exhausted);

// Opens the folder, mounts over it and serves the mount on threads of its
// own. 0 or an errno (that of the refused mount, of the folder's open).
// The filter holds no descriptor per file: the files it knows are known
// by their handles and names, and only open files and a bounded cache
// hold descriptors.
int KrJnlFilterMount(KR_JNL_DEVICE_EXTENSION* device, const KR_JNL_CALLBACK_TABLE* table,
                     const KRJNL_FILTER_OPTIONS& options, KRJNL_FILTER** filter);
// Unmounts (lazily: a copy of the mount in another mount namespace does
// not hold the stop up) and frees the filter.
void KrJnlFilterUnmount(KRJNL_FILTER* filter);

// The mount of `folder` is one of ours whose daemon is gone (the mount
// answers ENOTCONN): it is detached. 0, or EBUSY when a live filter of
// ours holds the folder.
int KrJnlFilterStaleDetach(const std::string& folder);

// The file (an open descriptor) is on one of our mounts or beneath one of
// the folders given.
bool KrJnlFilterCovers(int fd, const std::vector<std::string>& folders);
