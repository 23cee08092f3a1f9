// The readers of the find replies, apart from the calls so that malformed
// replies can be fed to them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ob/obexception.h"
#include "ob/obpath.h"

// A batch of store entries (each begins with its own length, nBytes)
// becomes children of `parent`: a container entry (flag 0x20) the
// container kind, and with `holdfast` a deleted one (0x40) the deleted
// mark, as CObHXStorePath objects. False, and nothing appended, when an
// entry does not fit the bytes received or is shorter than its own head
// or name: the whole batch is invalid.
bool obStoreBatchParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, CObStorePath* parent, bool holdfast,
                       std::vector<std::unique_ptr<CObStorePath>>& children);

// Children in name order, compared character by character upper-cased.
void obStoreChildrenSort(std::vector<std::unique_ptr<CObStorePath>>& children);

// The names of a destination reply (zero-terminated UTF-16 names one
// after another): `count` names read within `bytes`; false (the reply is
// invalid, 40027) for a reply under 2 bytes, one not ended by a zero
// character, or an empty or missing name among the first `count`.
bool obDestNamesParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, std::vector<std::u16string>& names);

// Every batch moves an enumeration on and the server ends it after the
// last; this bound on the batches of one find only guards against a server
// that never does.
inline constexpr int OB_BATCH_BOUND = 1 << 20;

// A find handle of the batch scheme: a buffer of records, the next one
// and the count in it, and the server's enumeration handle (0 when the
// server holds none).
template <class R>
struct ObBatch {
    explicit ObBatch(uint32_t size) : records(size) {}
    std::vector<R> records;
    uint32_t next = 0, count = 0, scan = 0;
    uint32_t key = 0;  // what the enumeration is of (a pair's identifier)

    // Hands the next record to `take`; when the buffer is used up and the
    // server holds the enumeration, `fetch` reads the next batch (setting
    // count and scan). With `skip`, a record that `take` refuses with a
    // CObException is passed over. 1, or 0 at the end.
    template <class Fetch, class Take>
    int Next(Fetch fetch, Take take, bool skip) {
        for (int round = 0; round < OB_BATCH_BOUND; ++round) {
            if (next < count && next < records.size()) {
                const R& record = records[next++];
                if (!skip) {
                    take(record);
                    return 1;
                }
                try {
                    take(record);
                    return 1;
                } catch (const CObException&) {
                    continue;
                }
            }
            if (scan == 0) return 0;
            next = count = 0;
            fetch(*this);
            if (count == 0) return 0;
        }
        return 0;
    }
};
