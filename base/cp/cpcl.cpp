// The built-in command library "clib": a run-time library for scripts and
// test runs. Pointers and handles pass through scripts as VOIDP values;
// since any number can be typed there, the commands use only memory the
// command processor handed out (their own allocators hand out managed
// blocks) and queues that clib\QueueNew made and nobody freed yet.
#include "base/cp/cpcl.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/cp/cpcore.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"

// Implements the clib commands and hands them to the command processor. _cpclRegister registers
// one handler for each row of the commands table; on Execute a handler runs the row's action, and
// for the help operations it writes the row's texts. An action reads its arguments by name through
// the helpers below, which check managed memory and queue handles before they are used, and
// returns its answer as a uintptr_t, 0 when a required argument cannot be read. Queues are shared
// between shells: liveQueues() tells which ones exist, and QueueLock holds the mutex of one while
// its list or counters are touched.
uint32_t cpclRandom(uint32_t* handle, uint32_t maxValue) {
    if (!handle) return 0;
    return piRandomNumGetWithMax(handle, maxValue);
}

namespace {

constexpr const char16_t* registrationSource = u"cp\\cpcl";
constexpr int settingLength = 51;  // settings arguments: 50 characters and the terminator

// One result type carries numbers, BOOLEANs, handles and string addresses alike. Commands declared
// without a result return 0.
typedef uintptr_t (*Action)(__piciScreenHandle screen, __cpHandle shell);

struct Command {
    const char16_t* declaration;
    const char16_t* summary;  // null: the settings commands write their own
    // An initializer_list refers to a backing array and does not own its strings. That works
    // because the commands table has static lifetime and its lists live as long as it does; a
    // Command whose list came from a temporary would be left pointing at nothing.
    std::initializer_list<const char16_t*> help;
    Action action;
};

// ---- argument helpers ----

bool given(__cpHandle shell, const char16_t* name, int index = 0) { return _cpasFind(shell, name, index) != nullptr; }

// `length` counts characters without the terminator, so a limit of 80 makes a buffer of 81.
// Assigning from c_str() keeps the text up to its first null and drops the unused rest. On failure
// *out keeps its old value.
bool text(__cpHandle shell, const char16_t* name, std::u16string* out, uint32_t length, int index = 0) {
    std::u16string buffer(length + 1, u'\0');
    if (!__cpasArgVGetCHARPZ(shell, name, index, buffer.data(), length + 1, u"" __FILE__, __LINE__)) return false;
    *out = buffer.c_str();
    return true;
}

// `index` picks one value of a repeated argument such as Argument in PrintF; for an argument that
// occurs once it stays 0.
bool u32(__cpHandle shell, const char16_t* name, uint32_t* out, int index = 0) {
    return __cpasArgVGetUINT32(shell, name, index, out, u"" __FILE__, __LINE__) != FALSE;
}

// The address an argument gives when `bytes` bytes from it are managed
// memory.
template <class T>
bool memory(__cpHandle shell, const char16_t* name, uint64_t bytes, T** out) {
    void* p = nullptr;
    // The range checked starts at the address given, which may lie in the middle of a block.
    // Callers that need the start of a block use block() instead.
    if (!cpArgGetAddress(shell, name, bytes, nullptr, nullptr, &p)) return false;
    *out = static_cast<T*>(p);
    return true;
}

// The length of the string an argument points to, which must end inside
// its managed block.
bool managedString(__cpHandle shell, const char16_t* name, char16_t** out, std::size_t* length) {
    // One character is asked for first because the length is not known yet; this only settles that
    // the address lies in managed memory.
    if (!memory(shell, name, sizeof(char16_t), out)) return false;
    // Room is counted from the address to the end of its block, so the scan cannot run past it. In
    // a block of 8 bytes room is 4: "abc" with its terminator stops at length 3 and passes, while
    // four characters without a null reach length 4, equal to room, and are refused.
    const std::size_t room = cpManagedBytesFrom(*out) / sizeof(char16_t);
    *length = 0;
    while (*length < room && (*out)[*length]) ++*length;
    if (*length < room) return true;
    _cpError(shell, u"%s: the string at 0x%I64x does not end inside its block", name,
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*out)));
    return false;
}

// A managed block's start, for the commands that free one.
bool block(__cpHandle shell, const char16_t* name, void** out) {
    // Asking for one byte proves that the address is managed, but an address inside a block passes
    // too. The second test is what keeps such an address from reaching _cpvdFree.
    if (!memory(shell, name, 1, out)) return false;
    if (_cpvdIsManaged(*out)) return true;
    _cpError(shell, u"%s: 0x%I64x is inside a block, not its start", name,
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*out)));
    return false;
}

// Converts through a BOOLEAN so that callers can work with bool; any value other than FALSE counts
// as true. *out is written only on success.
bool flag(__cpHandle shell, const char16_t* name, bool* out) {
    BOOLEAN b = FALSE;
    if (!cpArgGetBOOLEAN(shell, name, &b)) return false;
    *out = b != FALSE;
    return true;
}

uintptr_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A managed-memory copy of `text` in a buffer of `characters` characters.
char16_t* managedText(std::u16string_view text, uint32_t characters) {
    // The byte count is computed in 32 bits, so `characters` must stay below 0x80000000 or it
    // would wrap. SPrintf checks its size for this and GetS passes a fixed 100. The block is a
    // managed one, so the script that receives it can release it with clib/Free.
    auto* buffer = static_cast<char16_t*>(_cpvdMalloc(characters * 2));
    kr::u16copy(buffer, characters, text);
    return buffer;
}

// ---- formatting (PrintF, SPrintf) ----

// Appends the formatted text through `out`; `missing` and `unknown`
// produce the texts for an argument that is not there and for a
// conversion letter that is not known.
template <class Out, class Missing, class Unknown>
void formatScan(__cpHandle shell, std::u16string_view format, Out out, Missing missing, Unknown unknown) {
    // Counts the conversions that take an argument and so selects which Argument value comes next.
    int index = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            out(std::u16string(1, format[i]));
            continue;
        }
        if (++i >= format.size()) break;  // a lone "%" at the end writes nothing
        char16_t c = format[i];
        // Letters are matched without regard to case, so %D works as %d. The callbacks still get
        // `c` as it was typed.
        switch (_cpUpper(c)) {
        case u'%': out(u"%"); break;
        case u'D':
        case u'U':
        case u'X': {
            uint32_t value = 0;
            // given() is tested first so that an absent argument leads to missing(c). An argument
            // that is there but cannot be read as a number ends there as well.
            if (given(shell, u"Argument", index) && u32(shell, u"Argument", &value, index)) {
                char16_t letter = _cpUpper(c);
                // The same 32 bits are shown in three ways: 4294967295 gives -1 with %d,
                // 4294967295 with %u and ffffffff with %x. %X gives lower-case digits too.
                out(letter == u'D'   ? kr::format(u"%d", static_cast<int32_t>(value))
                    : letter == u'U' ? kr::format(u"%u", value)
                                     : kr::format(u"%x", value));
            } else {
                missing(c);
            }
            // The position moves on even when the argument was missing, so each conversion keeps
            // its own place in the argument list.
            ++index;
            break;
        }
        case u'S': {
            std::u16string s;
            if (given(shell, u"Argument", index) && text(shell, u"Argument", &s, 100, index))
                out(s);
            else
                missing(c);
            ++index;
            break;
        }
        // An unknown letter uses up no argument: in "%q %d" the %d still takes the first one.
        default: unknown(c); break;
        }
    }
}

uintptr_t PrintF(__piciScreenHandle screen, __cpHandle shell) {
    std::u16string format;
    if (!text(shell, u"FormatString", &format, 80)) return 0;
    // Text is written piece by piece as the scan goes, so whatever came before a missing argument
    // is already on the console.
    formatScan(
        shell, format,
        [&](const std::u16string& s) {
            // Plain characters arrive one at a time and go straight to the console. Longer pieces
            // are passed as data to "%s", so a percent sign inside an argument is not read as a
            // conversion.
            if (s.size() == 1)
                piciCharPut(screen, s[0]);
            else
                piciPrintf(screen, u"%s", s);
        },
        [&](char16_t c) {
            // This text is formatted twice, first by kr::format and then by piciPrintf, so the
            // percent signs are halved twice. For %d the first pass gives "(missing %%d argument)"
            // and the second writes "(missing %d argument)". The | 0x20 turns the letter into
            // lower case.
            piciPrintf(screen, kr::format(u"(missing %%%%%c argument)", static_cast<char16_t>(c | 0x20)));
        },
        [&](char16_t c) { piciPrintf(screen, u"(unknown %%%c option)", c); });
    return 0;
}

uintptr_t SPrintf(__piciScreenHandle screen, __cpHandle shell) {
    uint32_t size = 0;
    std::u16string format;
    if (!u32(shell, u"BufferSize", &size) || !text(shell, u"FormatString", &format, 100)) return 0;
    // A size of 0 would leave no room for the terminator. The upper limit is 1073741823
    // characters, so that the doubling in managedText gives at most 2147483646 bytes and does not
    // wrap.
    if (size == 0 || size > 0x7FFFFFFFu / 2) {
        piciPrintf(screen, u"SPrintf: buffer size %u refused\n", size);
        return 0;
    }
    // The whole text is built before the buffer is allocated; unlike PrintF, gaps are marked in
    // the result and nothing goes to the console.
    std::u16string result;
    formatScan(
        shell, format, [&](const std::u16string& s) { result += s; }, [&](char16_t) { result += u"<?>"; },
        [&](char16_t) { result += u"%?"; });
    // A result longer than the buffer is cut to fit.
    return ptr(managedText(result, size));
}

// ---- console ----

uintptr_t Cls(__piciScreenHandle screen, __cpHandle) {
    piciScreenClear(screen);
    return 0;
}

uintptr_t GetS(__piciScreenHandle screen, __cpHandle shell) {
    std::u16string prompt;
    // Prompt is optional, so without it the command goes straight to reading. It is printed
    // through "%s" so that percent signs in it appear as typed.
    if (given(shell, u"Prompt") && text(shell, u"Prompt", &prompt, 80)) piciPrintf(screen, u"%s", prompt);
    char16_t line[100] = {};
    piciStringGet(screen, line, 99);
    // The last element is set to null whatever the read left there, so the copy below finds an
    // end. The script gets a buffer of 100 characters even for a short line.
    line[99] = 0;
    return ptr(managedText(line, 100));
}

uintptr_t GetCh(__piciScreenHandle screen, __cpHandle shell) {
    std::u16string prompt;
    if (given(shell, u"Prompt") && text(shell, u"Prompt", &prompt, 80)) piciPrintf(screen, u"%s", prompt);
    // The declared result is UINT8, so the bits above the low eight are dropped.
    return piciCharGet(screen) & 0xFFu;
}

// ---- strings ----

uintptr_t StrCmp(__piciScreenHandle, __cpHandle shell) {
    std::u16string a, b;
    if (!text(shell, u"String1", &a, 500) || !text(shell, u"String2", &b, 500)) return 0;
    // The comparison goes by char16_t values and therefore tells upper from lower case.
    int c = a.compare(b);
    // The result is brought down to -1, 0 or 1 and then cut to 32 bits: -1 leaves as 0xFFFFFFFF
    // and not as a full 64-bit value, which suits the declared INT32.
    return static_cast<uint32_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

uintptr_t StrCpy(__piciScreenHandle, __cpHandle shell) {
    char16_t *dest = nullptr, *src = nullptr;
    std::size_t length = 0;
    // Src is measured first because its length decides how much room Dest must have: "abc" needs
    // (3 + 1) * 2 = 8 bytes. Nothing is written unless both checks pass.
    if (!managedString(shell, u"Src", &src, &length) ||
        !memory(shell, u"Dest", (length + 1) * sizeof(char16_t), &dest))
        return 0;
    // Src and Dest may be parts of the same block, so memmove is needed; memcpy does not allow
    // overlap.
    std::memmove(dest, src, (length + 1) * sizeof(char16_t));
    return 0;
}

uintptr_t StrCat(__piciScreenHandle, __cpHandle shell) {
    char16_t *dest = nullptr, *src = nullptr;
    std::size_t length = 0, before = 0;
    // Dest is checked twice: first as a string, to find where it ends, and then for the room of
    // both strings. With "ab" in Dest and "cde" in Src that is (2 + 3 + 1) * 2 = 12 bytes.
    if (!managedString(shell, u"Src", &src, &length) || !managedString(shell, u"Dest", &dest, &before) ||
        !memory(shell, u"Dest", (before + length + 1) * sizeof(char16_t), &dest))
        return 0;
    // The copy starts on the old terminator of Dest and brings the terminator of Src along. When
    // both arguments name the same string the ranges overlap, which memmove allows: "ab" becomes
    // "abab".
    std::memmove(dest + before, src, (length + 1) * sizeof(char16_t));
    return 0;
}

uintptr_t StrLen(__piciScreenHandle, __cpHandle shell) {
    std::u16string s;
    if (!text(shell, u"String", &s, 500)) return 0;
    // Counts char16_t units, so a character stored as a surrogate pair counts as two.
    return s.size();
}

uintptr_t AToI(__piciScreenHandle, __cpHandle shell) {
    std::u16string s;
    if (!text(shell, u"StringToConvert", &s, 50)) return 0;
    return pisAToL(s.c_str());
}

uintptr_t IToA(__piciScreenHandle, __cpHandle shell) {
    uint32_t value = 0;
    char16_t* buffer = nullptr;
    if (!u32(shell, u"IntToConvert", &value)) return 0;
    // The digits are made before Buffer is looked at, so that the exact size can be checked.
    // 4294967295 becomes "-1" and needs 6 bytes; the longest text, "-2147483648", needs 24.
    std::u16string digits = kr::format(u"%d", static_cast<int32_t>(value));
    if (!memory(shell, u"Buffer", (digits.size() + 1) * sizeof(char16_t), &buffer)) return 0;
    std::memcpy(buffer, digits.c_str(), (digits.size() + 1) * sizeof(char16_t));
    return ptr(buffer);
}

// ---- the test queue ----

// The queues QueueNew made and QueueFree did not free yet. A queue is
// locked while the set's lock is held, so a QueueFree on another shell
// waits for the command in hand and the next one finds it gone.
cpHandleSet& liveQueues() {
    // A static inside the function is built on first use, so no command depends on the order in
    // which global objects are set up.
    static cpHandleSet live;
    return live;
}

// Gives the lookup in the set the form of a callback that cpArgGetAddress takes.
BOOLEAN queueIsLive(const void* address) { return liveQueues().has(address) ? TRUE : FALSE; }

bool queue(__cpHandle shell, __cpclQueueHandle* out) {
    void* p = nullptr;
    // A queue comes from pimCalloc and is not a managed block, so the address is checked with
    // queueIsLive and the byte count is 0. The answer holds for that moment only: another shell
    // may free the queue right after, which is why callers take a QueueLock and test held().
    if (!cpArgGetAddress(shell, u"QueueHandle", 0, queueIsLive, u"queue of clib\\QueueNew", &p)) return false;
    *out = static_cast<__cpclQueueHandle>(p);
    return true;
}

// Holds a queue's own lock; `held()` is false when the queue was freed
// since its handle was checked.
class QueueLock {
public:
    explicit QueueLock(__cpclQueueHandle q) {
        // The callback runs while the set is held, so QueueFree cannot take the queue out between
        // the lookup and the wait on its mutex. If the queue is no longer in the set, q_ stays
        // null. Code that holds a QueueLock must not call for the set again, because another shell
        // may hold the set while it waits for this very mutex.
        liveQueues().whileHeld(q, [&] {
            q_ = q;
            pismMutexWait(q_->QueueProtection);
        });
    }
    ~QueueLock() { release(); }
    bool held() const { return q_ != nullptr; }
    void release() {
        // q_ is cleared as the mutex is signalled, so an early release() followed by the
        // destructor signals it once.
        if (q_) pismMutexSignal(std::exchange(q_, nullptr)->QueueProtection);
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    __cpclQueueHandle q_ = nullptr;
};

// A queued object shown or compared as a string: only a string in managed
// memory that ends inside its block.
bool objectText(uintptr_t object, std::u16string_view* text) {
    auto* p = reinterpret_cast<const char16_t*>(object);
    // A queued object can be any number, so it is read only as far as managed memory reaches from
    // it. For null, room is 0, no character is read and the test below returns false.
    const std::size_t room = p ? cpManagedBytesFrom(p) / sizeof(char16_t) : 0;
    std::size_t n = 0;
    while (n < room && p[n]) ++n;
    // Reaching the end of the room means that no terminator was found. On success the view points
    // into the block itself, without a copy, and is good as long as the block is.
    if (n == room) return false;
    *text = std::u16string_view(p, n);
    return true;
}

uintptr_t QueueNew(__piciScreenHandle, __cpHandle) {
    // The zeroed struct starts both attach counters at 0, the state in which a waiting QueueGet
    // keeps waiting.
    auto* q = static_cast<__cpclQueueHandle>(pimCalloc(1, sizeof(__cpclQueueHandleStruct)));
    if (!q) return 0;
    try {
        // C++ exceptions are caught here and turned into a result of 0, after the struct is
        // released.
        q->QueueList = new std::deque<uintptr_t>;
    } catch (const std::bad_alloc&) {
        pimFree(q);
        return 0;
    }
    // Set only after the mutex was opened, so that the code after END can tell whether there is a
    // complete queue to publish.
    bool opened = false;
    TRY {
        q->QueueProtection = __pismMutexOpen("cp\\cpcl", __LINE__, nullptr, FALSE);
        opened = true;
    }
    CATCH {
        delete q->QueueList;
        pimFree(q);
        THROW_LAST;
    }
    END
    if (!opened) return 0;
    try {
        // The queue enters the set last, when list and mutex both exist, so no other shell can
        // reach a half-built one.
        liveQueues().add(q);
    } catch (const std::bad_alloc&) {
        // Nobody else has seen the queue yet, so its parts can be released without locking, in the
        // reverse order of their creation.
        pismMutexClose(q->QueueProtection);
        delete q->QueueList;
        pimFree(q);
        THROW(0x90000809);
    }
    return ptr(q);
}

uintptr_t QueueFree(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    if (!queue(shell, &q)) return 0;
    // A command on another shell that holds it finishes first.
    if (!liveQueues().remove(q, [q] {
            pismMutexWait(q->QueueProtection);
            pismMutexSignal(q->QueueProtection);
        }))
        return 0;  // freed by another shell meanwhile
    // From here on this shell alone knows the queue, so mutex, list and struct go without a lock.
    // The queued values are dropped and the memory they may point to is left alone.
    pismMutexClose(q->QueueProtection);
    delete q->QueueList;
    pimFree(q);
    return 0;
}

uintptr_t QueueAttach(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    if (!queue(shell, &q)) return 0;
    QueueLock lock(q);
    if (!lock.held()) return 0;
    // QueueMaxAttach grows with each attach and is not lowered by a detach, so it records that
    // somebody has attached at some time. QueueAttachCount holds the present number.
    ++q->QueueMaxAttach;
    ++q->QueueAttachCount;
    return 0;
}

uintptr_t QueueDetach(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    if (!queue(shell, &q)) return 0;
    QueueLock lock(q);
    if (!lock.held()) return 0;
    // QueueMaxAttach stays as it is. With one attach and one detach the pair is 1 and 0, which
    // tells a waiting QueueGet that the putting side is done.
    --q->QueueAttachCount;
    return 0;
}

uintptr_t QueuePut(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    bool head = false;
    void* object = nullptr;
    if (!queue(shell, &q) || !flag(shell, u"UseQueueHead", &head) || !cpArgGetVOIDP(shell, u"ObjectToAdd", &object))
        return 0;
    // All arguments are read before the lock is taken, so the mutex is held just for the change to
    // the list.
    QueueLock lock(q);
    if (!lock.held()) return 0;
    try {
        if (head)
            q->QueueList->push_front(ptr(object));
        else
            q->QueueList->push_back(ptr(object));
    } catch (const std::bad_alloc&) {
        // The mutex is given back before the error is thrown, so this does not rest on the
        // destructor running on the way out. The destructor then finds q_ null and does nothing.
        lock.release();
        THROW(0x90000809);
    }
    return 0;
}

uintptr_t QueueGet(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    bool head = false, wait = false;
    if (!queue(shell, &q) || !flag(shell, u"UseQueueHead", &head) || !flag(shell, u"WaitForObject", &wait))
        return 0;
    // Each round takes the lock afresh and drops it before the pause, so other shells can put
    // objects meanwhile. A queue freed during the pause is noticed by held() in the next round and
    // ends the wait with 0.
    for (;;) {
        {
            QueueLock lock(q);
            if (!lock.held()) return 0;
            auto& list = *q->QueueList;
            if (!list.empty()) {
                // Putting at the tail and getting from the head gives first in, first out; using
                // the same end for both gives a stack. After 1 and 2 were put at the tail, the
                // head yields 1 and the tail yields 2.
                uintptr_t object = head ? list.front() : list.back();
                if (head)
                    list.pop_front();
                else
                    list.pop_back();
                return object;
            }
            // The wait goes on while nobody has attached yet, so a getter may start before the
            // putters. It ends once somebody had attached and the count is back at 0. Objects
            // still queued are handed out first, because the list is looked at before this test.
            if (!wait || (q->QueueMaxAttach > 0 && q->QueueAttachCount == 0)) return 0;
        }
        // A shell that is asked to end stops waiting, so that shutdown is
        // not held up by a queue nobody will fill.
        if (shell->IfExit || shell->IfInterrupt || __cpGlobal.InitState != cpInitStateFull) return 0;
        // The queue is polled about ten times a second; this bounds how late a new object, a
        // detach or a request to end is noticed.
        pitDelay(100);
    }
}

uintptr_t QueueCountGet(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    if (!queue(shell, &q)) return 0;
    QueueLock lock(q);
    if (!lock.held()) return 0;
    return static_cast<uint32_t>(q->QueueList->size());
}

uintptr_t QueueScan(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    void* object = nullptr;
    bool asText = false;
    if (!queue(shell, &q) || !flag(shell, u"ScanAsCHARPZ", &asText)) return 0;
    std::u16string_view wanted;
    if (asText) {
        // As text, Object must be a managed string that ends in its block; otherwise it may be any
        // number, since it is compared and not read through.
        char16_t* text = nullptr;
        std::size_t length = 0;
        if (!managedString(shell, u"Object", &text, &length)) return FALSE;
        wanted = std::u16string_view(text, length);
    } else if (!cpArgGetVOIDP(shell, u"Object", &object)) {
        return 0;
    }
    // Object is resolved before locking, so an error in it is reported without holding up other
    // shells.
    QueueLock lock(q);
    if (!lock.held()) return FALSE;
    for (uintptr_t o : *q->QueueList) {
        std::u16string_view shown;
        if (!asText && o == ptr(object)) return TRUE;
        // Objects that are not managed strings are passed over. An empty string matches an empty
        // string, but a null object matches no text.
        if (asText && objectText(o, &shown) && shown == wanted) return TRUE;
    }
    return FALSE;
}

uintptr_t QueueDump(__piciScreenHandle screen, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    bool asText = false;
    if (!queue(shell, &q) || !flag(shell, u"ShowAsCHARPZ", &asText)) return 0;
    // The lock is held for the whole listing, so the lines show one consistent state and other
    // commands on this queue wait until it is done.
    QueueLock lock(q);
    if (!lock.held()) return 0;
    int32_t n = 0;
    for (uintptr_t o : *q->QueueList) {
        ++n;
        std::u16string_view shown;
        // objectText fills `shown` as the condition is evaluated, before `shown` is chosen for
        // printing. Null is tested first so that it gets its own text. In number mode, values that
        // fit 32 bits are shown as signed 32-bit numbers: 4294967295 appears as -1 (ffffffff).
        if (asText)
            piciPrintf(screen, u"Element #%d: %s (%I64x)\n", n,
                       !o                        ? std::u16string_view(u"(null)")
                       : objectText(o, &shown) ? shown
                                               : std::u16string_view(u"(not a string of managed memory)"),
                       static_cast<uint64_t>(o));
        else if (o <= 0xFFFFFFFFu)
            piciPrintf(screen, u"Element #%d: %d (%x)\n", n, static_cast<int32_t>(o), static_cast<uint32_t>(o));
        else
            piciPrintf(screen, u"Element #%d: %I64d (%I64x)\n", n, static_cast<int64_t>(o), static_cast<uint64_t>(o));
    }
    return 0;
}

uintptr_t QueueShuffle(__piciScreenHandle, __cpHandle shell) {
    __cpclQueueHandle q = nullptr;
    uint32_t* random = nullptr;
    if (!queue(shell, &q) || !memory(shell, u"RandomHandle", sizeof(uint32_t), &random)) return 0;
    QueueLock lock(q);
    if (!lock.held()) return 0;
    auto& list = *q->QueueList;
    // Positions are drawn over the whole 32-bit range, so long queues are
    // shuffled whole.
    auto count = static_cast<uint32_t>(list.size());
    // An empty queue must leave here, since count - 1 would wrap to 4294967295.
    if (count == 0) return 0;
    // Each pass swaps every position with one drawn from 0 to count - 1, so the index stays inside
    // the list. The draws advance the caller's random handle, which makes the new order repeatable
    // for equal seeds and equal queues.
    for (int pass = 0; pass < 3; ++pass)
        for (uint32_t i = 0; i < count; ++i) std::swap(list[i], list[cpclRandom(random, count - 1)]);
    return 0;
}

// ---- delay, word arrays, memory ----

uintptr_t Delay(__piciScreenHandle, __cpHandle shell) {
    uint32_t ms = 0;
    if (u32(shell, u"SleepTime", &ms)) pitDelay(ms);
    return 0;
}

uintptr_t StructAlloc(__piciScreenHandle, __cpHandle shell) {
    uint32_t elements = 0;
    if (!u32(shell, u"Elements", &elements)) return 0;
    // The limit is 1073741823 elements, which make 4294967292 bytes. One more would wrap the
    // 32-bit byte count to 0 and yield a block far smaller than asked for.
    if (elements > UINT32_MAX / sizeof(uint32_t)) {
        _cpError(shell, u"StructAlloc: %u elements refused", elements);
        return 0;
    }
    return ptr(_cpvdMalloc(elements * static_cast<uint32_t>(sizeof(uint32_t))));
}

uintptr_t StructFree(__piciScreenHandle, __cpHandle shell) {
    void* p = nullptr;
    // StructFree, Free and RandomFree do the same work and differ in the argument name, so each
    // accepts the start of any managed block.
    if (block(shell, u"StructPtr", &p)) _cpvdFree(p);
    return 0;
}

// The word ElementNumber of the array an argument points to.
uint32_t* word(__cpHandle shell) {
    uint32_t index = 0;
    uint32_t* words = nullptr;
    // The check covers everything from the start of the array through the chosen word:
    // ElementNumber 2 needs 12 bytes. Widening to 64 bits first keeps ElementNumber 4294967295
    // from wrapping to a size of 0; it asks for 17179869184 bytes instead.
    if (!u32(shell, u"ElementNumber", &index) ||
        !memory(shell, u"StructPtr", (uint64_t{index} + 1) * sizeof(uint32_t), &words))
        return nullptr;
    return words + index;
}

uintptr_t StructElementGet(__piciScreenHandle, __cpHandle shell) {
    uint32_t* w = word(shell);
    // A failed lookup gives 0, the same answer as a word that holds 0; word() returns null for it,
    // so nothing is read.
    return w ? *w : 0;
}

uintptr_t StructElementSet(__piciScreenHandle, __cpHandle shell) {
    uint32_t value = 0;
    // The value is read before the word is looked up, so a bad ElementValue leaves the array
    // unchanged.
    if (!u32(shell, u"ElementValue", &value)) return 0;
    if (uint32_t* w = word(shell)) *w = value;
    return 0;
}

uintptr_t Malloc(__piciScreenHandle, __cpHandle shell) {
    uint32_t size = 0;
    if (!u32(shell, u"AllocationSize", &size)) return 0;
    return ptr(_cpvdMalloc(size));
}

uintptr_t Free(__piciScreenHandle, __cpHandle shell) {
    void* p = nullptr;
    if (block(shell, u"MemoryPointer", &p)) _cpvdFree(p);
    return 0;
}

uintptr_t MemCpy(__piciScreenHandle, __cpHandle shell) {
    void *dest = nullptr, *src = nullptr;
    uint32_t bytes = 0;
    // Copying 0 bytes ends here, before the two addresses are looked at. Otherwise both whole
    // ranges must pass before the first byte moves.
    if (!u32(shell, u"CopyAmountInBytes", &bytes) || bytes == 0) return 0;
    if (!memory(shell, u"DestinationPointer", bytes, &dest) || !memory(shell, u"SourcePointer", bytes, &src)) return 0;
    std::memmove(dest, src, bytes);
    return 0;
}

// Picks the byte by shifting, so the pattern is the same on any byte order. For 0x11223344 the
// positions 0 to 3 give 44, 33, 22, 11, and position 4 starts over with 44. MemSet and MemTest
// both use it and so cannot drift apart.
uint8_t patternByte(uint32_t value, uint32_t i) { return static_cast<uint8_t>(value >> (8 * (i % 4))); }

uintptr_t MemSet(__piciScreenHandle, __cpHandle shell) {
    uint8_t* dest = nullptr;
    uint32_t value = 0, bytes = 0;
    if (!u32(shell, u"SetValue", &value) || !u32(shell, u"ByteCount", &bytes) || bytes == 0 ||
        !memory(shell, u"Destination", bytes, &dest))
        return 0;
    // The pattern starts at Destination and may stop in the middle of the value: 6 bytes of
    // 0x11223344 are 44 33 22 11 44 33.
    for (uint32_t i = 0; i < bytes; ++i) dest[i] = patternByte(value, i);
    return 0;
}

uintptr_t MemTest(__piciScreenHandle screen, __cpHandle shell) {
    const uint8_t* buffer = nullptr;
    uint32_t value = 0, bytes = 0;
    if (!u32(shell, u"DataValue", &value) || !u32(shell, u"ByteCount", &bytes)) return 0;
    // No bytes means no difference, so the answer is TRUE and Buffer is not looked at.
    if (bytes == 0) return TRUE;
    if (!memory(shell, u"Buffer", bytes, &buffer)) return 0;
    // Positions count from Buffer, so a test that starts inside a filled area matches the pattern
    // only when it starts a multiple of 4 bytes in, unless the bytes of the value repeat.
    for (uint32_t i = 0; i < bytes; ++i)
        if (buffer[i] != patternByte(value, i)) {
            piciPrintf(screen, u"Buffer at offset %d has byte %x, which does not match byte %x\n",
                       static_cast<int32_t>(i), static_cast<uint32_t>(buffer[i]),
                       static_cast<uint32_t>(patternByte(value, i)));
            return FALSE;
        }
    return TRUE;
}

// ---- random numbers, time ----

uintptr_t RandomNew(__piciScreenHandle, __cpHandle shell) {
    uint32_t seed = 0;
    if (!u32(shell, u"SeedValue", &seed)) return 0;
    // The handle is a single managed 32-bit word that holds the generator's state. That lets the
    // other random commands check it with memory() for four bytes, and lets a script free it like
    // any other block.
    auto* handle = static_cast<uint32_t*>(_cpvdMalloc(sizeof(uint32_t)));
    *handle = seed ? seed : static_cast<uint32_t>(pidtTimeGet(nullptr));
    return ptr(handle);
}

uintptr_t RandomFree(__piciScreenHandle, __cpHandle shell) {
    void* p = nullptr;
    if (block(shell, u"RandomHandle", &p)) _cpvdFree(p);
    return 0;
}

uintptr_t RandomGet(__piciScreenHandle, __cpHandle shell) {
    uint32_t* handle = nullptr;
    uint32_t max = 0;
    if (!memory(shell, u"RandomHandle", sizeof(uint32_t), &handle) || !u32(shell, u"MaxValue", &max)) return 0;
    // The range check comes before this call, so cpclRandom gets an address with four managed
    // bytes behind it.
    return cpclRandom(handle, max);
}

uintptr_t TimeGet(__piciScreenHandle, __cpHandle) { return static_cast<uint32_t>(pidtTimeGet(nullptr)); }

// ---- settings ----

struct SettingArgs {
    // The arguments shared by the three Profile commands. hasFile decides between the private
    // calls, which name a file, and the plain ones.
    std::u16string section, keyword, file;
    bool hasFile = false;
};

bool settingArgs(__cpHandle shell, SettingArgs* a) {
    if (!text(shell, u"Section", &a->section, settingLength - 1) ||
        !text(shell, u"Keyword", &a->keyword, settingLength - 1))
        return false;
    // FileName is optional, so its absence is not a failure. hasFile turns true only when the
    // argument is given and was read, so `file` is filled whenever it is used.
    a->hasFile = given(shell, u"FileName") && text(shell, u"FileName", &a->file, settingLength - 1);
    return true;
}

uintptr_t ProfileIntGet(__piciScreenHandle, __cpHandle shell) {
    SettingArgs a;
    uint32_t fallback = 0;
    if (!settingArgs(shell, &a) || !u32(shell, u"Default", &fallback)) return 0;
    int32_t value =
        a.hasFile ? piiPrivateProfileIntGet(a.section.c_str(), a.keyword.c_str(), static_cast<int32_t>(fallback),
                                            a.file.c_str())
                  : piiProfileIntGet(a.section.c_str(), a.keyword.c_str(), static_cast<int32_t>(fallback));
    // Default is passed on as a signed number and the result is turned back, which keeps the bits:
    // a Default of 4294967295 goes in as -1 and comes out as 4294967295.
    return static_cast<uint32_t>(value);
}

uintptr_t ProfileStringGet(__piciScreenHandle, __cpHandle shell) {
    SettingArgs a;
    std::u16string fallback;
    if (!settingArgs(shell, &a) || !text(shell, u"Default", &fallback, settingLength - 1)) return 0;
    // 51 characters take 102 bytes. The buffer is allocated after all arguments were read, so a
    // bad argument leaves no block behind.
    auto* buffer = static_cast<char16_t*>(_cpvdMalloc(settingLength * 2));
    if (a.hasFile)
        piiPrivateProfileStringGet(a.section.c_str(), a.keyword.c_str(), fallback.c_str(), buffer, settingLength,
                                   a.file.c_str());
    else
        piiProfileStringGet(a.section.c_str(), a.keyword.c_str(), fallback.c_str(), buffer, settingLength);
    // Puts an end at the last element whatever the call above wrote, so the script gets at most 50
    // characters.
    buffer[settingLength - 1] = 0;
    return ptr(buffer);
}

uintptr_t ProfileStringWrite(__piciScreenHandle, __cpHandle shell) {
    SettingArgs a;
    std::u16string value;
    if (!settingArgs(shell, &a) || !text(shell, u"NewValue", &value, settingLength - 1)) return 0;
    if (a.hasFile)
        piiPrivateProfileStringWrite(a.section.c_str(), a.keyword.c_str(), value.c_str(), a.file.c_str());
    else
        piiProfileStringWrite(a.section.c_str(), a.keyword.c_str(), value.c_str());
    return 0;
}

std::u16string settingsFile() {
    // The buffer starts out zeroed, so a load that writes nothing yields an empty name.
    char16_t name[64] = {};
    __libStringLoad(40000, name, 64);
    return name;
}

// ---- the table ----

const Command commands[] = {
    {u"clib/PrintF <FormatString:CHARPZ> %[<Argument>]%", u"PrintF: Displays formatted text on the console\n",
     {u"  * Writes FormatString; %d, %u, %x and %s take the next Argument, %% writes %\n"}, PrintF},
    {u"clib/Cls", u"Cls: Clears the screen\n", {u"  * Clears the console screen\n"}, Cls},
    {u"clib/GetS:CHARPZ [<Prompt:CHARPZ>]", u"GetS: Gets a string from the user\n",
     {u"  * Shows Prompt, reads a line of up to 99 characters and returns it\n",
      u"  * The string is command processor managed memory\n"},
     GetS},
    {u"clib/GetCh:UINT8 [<Prompt:CHARPZ>]", u"GetCh: Gets a character from the user without echo\n",
     {u"  * Shows Prompt, waits for one key and returns it\n"}, GetCh},
    {u"clib\\SPrintf:CHARPZ <BufferSize:UINT32> <FormatString:CHARPZ> %[<Argument>]%",
     u"SPrintF: Formats a string according to a format and variable arguments\n",
     {u"  * Returns a managed buffer of BufferSize characters with the formatted text\n",
      u"  * A missing argument gives <?>, an unknown conversion %?\n"},
     SPrintf},
    {u"clib\\StrCmp:INT32 <String1:CHARPZ> <String2:CHARPZ>", u"StrCmp: Performs a string comparison.\n",
     {u"  * Returns below 0, 0 or above 0 as String1 sorts before, equal to or after String2\n"}, StrCmp},
    {u"clib\\StrCpy <Dest:VOIDP> <Src:VOIDP>", u"StrCpy: Copy a string\n",
     {u"  * Copies the string at Src with its terminator to Dest\n"}, StrCpy},
    {u"clib\\StrCat <Dest:VOIDP> <Src:VOIDP>", u"StrCat: Append source string to destination string\n",
     {u"  * Appends the string at Src to the string at Dest\n"}, StrCat},
    {u"clib\\StrLen:UINT32 <String:CHARPZ>", u"StrLen: Returns the length of a string.\n",
     {u"  * Returns the number of characters of String\n"}, StrLen},
    {u"clib/AToI:int <StringToConvert:CHARPZ>", u"AToI: Converts a string to an integer\n",
     {u"  * Decimal, 0x hexadecimal or 0 octal text\n"}, AToI},
    {u"clib/IToA:VOIDP <IntToConvert:UINT32> <Buffer:VOIDP>", u"IToA: Converts an integer to String (base 10)\n",
     {u"  * Writes IntToConvert as signed decimal text into Buffer and returns Buffer\n"}, IToA},
    {u"clib/QueueNew:VOIDP", u"QueueNew: Creates a test queue \n", {u"  * Returns the handle of a new empty queue\n"},
     QueueNew},
    {u"clib/QueueFree <QueueHandle:VOIDP>", u"QueueFree: Releases a queue and all of its objects\n",
     {u"  * The objects themselves are not freed\n"}, QueueFree},
    {u"clib/QueueAttach <QueueHandle:VOIDP>",
     u"QueueAttach: Identifies this thread as having attached to a queue for putting values\n",
     {u"  * Waiting QueueGets end on an empty queue once every attached thread detached\n"}, QueueAttach},
    {u"clib/QueueDetach <QueueHandle:VOIDP>", u"QueueDetach: Identifies this thread as having detached from a queue\n",
     {u"  * Undoes one QueueAttach\n"}, QueueDetach},
    {u"clib/QueuePut <QueueHandle:VOIDP> <UseQueueHead:BOOLEAN> <ObjectToAdd:VOIDP>",
     u"QueuePut: Adds an object into the queue\n", {u"  * At the head when UseQueueHead is TRUE, else at the tail\n"},
     QueuePut},
    {u"clib/QueueGet:VOIDP <QueueHandle:VOIDP> <UseQueueHead:BOOLEAN> <WaitForObject:BOOLEAN>",
     u"QueueGet: Gets an element from a queue\n",
     {u"  * Removes and returns the object at the head or the tail; 0 when there is none\n",
      u"  * WaitForObject waits for an object while a putting thread is attached\n"},
     QueueGet},
    {u"clib\\QueueCountGet:UINT32 <QueueHandle:VOIDP>",
     u"QueueCountGet: Returns the number of elements that are in the specified queue\n",
     {u"  * Returns the number of queued objects\n"}, QueueCountGet},
    {u"clib/QueueScan:BOOLEAN <QueueHandle:VOIDP> <Object:VOIDP> <ScanAsCHARPZ:BOOLEAN>",
     u"QueueScan: Scans a queue for a specific element\n",
     {u"  * TRUE when an object equals Object, as values or with ScanAsCHARPZ as strings\n"}, QueueScan},
    {u"clib/QueueDump <QueueHandle:VOIDP> <ShowAsCHARPZ:BOOLEAN>",
     u"QueueDump: Dumps the contents of a queue onto the screen\n",
     {u"  * One line per object from the head, as numbers or with ShowAsCHARPZ as strings\n"}, QueueDump},
    {u"clib/QueueShuffle <QueueHandle:VOIDP> <RandomHandle:VOIDP>",
     u"QueueShuffle: Suffles a queue to reorder the values within it\n",
     {u"  * Reorders the objects at random with the random number handle\n"}, QueueShuffle},
    {u"clib/Delay <SleepTime:UINT32>", u"Delay: Pauses script execution for a little while\n",
     {u"  * Waits SleepTime milliseconds\n"}, Delay},
    {u"clib\\StructAlloc:VOIDP <Elements:UINT32>", u"StructAlloc: Allocates an array of UINT32 elements\n",
     {u"  * Returns a zero-filled array of Elements 32-bit words\n"}, StructAlloc},
    {u"clib\\StructFree <StructPtr:VOIDP>", u"StructFree: Frees a previously allocated structure\n",
     {u"  * Frees an array from StructAlloc\n"}, StructFree},
    {u"clib\\StructElementGet:UINT32 <StructPtr:VOIDP> <ElementNumber:UINT32>",
     u"StructElementGet: Get an element from a structure\n", {u"  * Returns word ElementNumber\n"},
     StructElementGet},
    {u"clib\\StructElementSet <StructPtr:VOIDP> <ElementNumber:UINT32> <ElementValue:UINT32>",
     u"StructElementSet: Set an element in a structure\n", {u"  * Stores ElementValue in word ElementNumber\n"},
     StructElementSet},
    {u"clib/Malloc:VOIDP <AllocationSize:UINT32>", u"Malloc: Dynamically allocates a chunk of memory\n",
     {u"  * Returns a block of AllocationSize bytes; Free releases it\n"}, Malloc},
    {u"clib/Free <MemoryPointer:VOIDP>", u"Free: Frees a memory block that has been dynamically allocated\n",
     {u"  * Frees a block from Malloc\n"}, Free},
    {u"clib/MemCpy <DestinationPointer:VOIDP> <SourcePointer:VOIDP> <CopyAmountInBytes:UINT32>",
     u"MemCpy: Copies memory from one address to another\n", {u"  * Overlapping blocks are copied correctly\n"}, MemCpy},
    {u"clib/MemSet <Destination:VOIDP> <SetValue:UINT32> <ByteCount:UINT32>",
     u"MemSet: Sets a UINT32 value into a continuous memory block\n",
     {u"  * Repeats the bytes of SetValue, lowest first, over ByteCount bytes\n"}, MemSet},
    {u"clib/MemTest:BOOLEAN <Buffer:VOIDP> <DataValue:UINT32> <ByteCount:UINT32>",
     u"MemTest: Tests a continuous block of memory for a known UINT32 value\n",
     {u"  * Compares with the pattern MemSet writes; reports the first difference\n"}, MemTest},
    {u"clib/RandomNew:VOIDP <SeedValue:UINT32>", u"RandomNew: Returns a handle to a random number seed\n",
     {u"  * A SeedValue of 0 seeds with the current time\n"}, RandomNew},
    {u"clib\\RandomFree <RandomHandle:VOIDP>", u"RandomFree: Releases memory associated with a random number handle\n",
     {u"  * Frees a handle from RandomNew\n"}, RandomFree},
    {u"clib/RandomGet:UINT32 <RandomHandle:VOIDP> <MaxValue:UINT32>",
     u"RandomGet: Get a random number using a random number handle\n",
     {u"  * Returns a number from 0 to MaxValue; equal seeds give equal sequences\n"}, RandomGet},
    {u"clib\\TimeGet:pidtTime", u"TimeGet: Returns the current time as a pidtTime value\n",
     {u"  * Seconds since 1970\n"}, TimeGet},
    {u"clib\\ProfileIntGet:UINT32 <Section:CHARPZ> <Keyword:CHARPZ> <Default:UINT32> [<FileName:CHARPZ>]", nullptr,
     {u"  * Returns Default when the key is absent\n"}, ProfileIntGet},
    {u"clib\\ProfileStringGet:CHARPZ <Section:CHARPZ> <Keyword:CHARPZ> <Default:CHARPZ> [<FileName:CHARPZ>]", nullptr,
     {u"  * Returns at most 50 characters in managed memory; Default when the key is absent\n"}, ProfileStringGet},
    {u"clib\\ProfileStringWrite <Section:CHARPZ> <Keyword:CHARPZ> <NewValue:CHARPZ> [<FileName:CHARPZ>]", nullptr,
     {u"  * Writes the key, creating the section when needed\n"}, ProfileStringWrite},
};

// Taken from the table itself, so a new row gets its handler and registration without further
// change.
constexpr std::size_t commandCount = std::size(commands);

// The rows are told apart by their place at the end of the table: with 38 rows, 35 is
// ProfileIntGet, 36 ProfileStringGet and 37 ProfileStringWrite. New rows must go before these
// three, and their order must stay.
void settingsSummary(__piciScreenHandle screen, std::size_t n) {
    const char16_t* verb = n == commandCount - 3   ? u"ProfileIntGet: Reads an integer"
                           : n == commandCount - 2 ? u"ProfileStringGet: Reads a string"
                                                   : u"ProfileStringWrite: Writes a string";
    piciPrintf(screen, u"%s from %s or from FileName\n", verb, settingsFile());
}

// A callback is not told which table row it stands for, so each row gets its own instance with the
// row number N built in.
template <std::size_t N>
uintptr_t handler(__piciScreenHandle screen, cpOperationEnum op, __cpHandle shell) {
    const Command& c = commands[N];
    if (op == Execute) return c.action(screen, shell);
    // Rows with a null summary get their line here, at run time, because it contains the name of
    // the settings file. cpCommandDescribe is called afterwards in either case.
    if (op == HelpShort && !c.summary) settingsSummary(screen, N);
    uintptr_t answer = cpCommandDescribe(screen, op, c.declaration, c.summary, c.help);
    // TimeGet answers its help with the time too.
    if ((op == HelpShort || op == HelpLong) && c.action == TimeGet) return TimeGet(screen, shell);
    return answer;
}

// Expands the index sequence into one handler instance per row, in table order.
template <std::size_t... I>
void registerAll(std::index_sequence<I...>) {
    static const cpCallback handlers[] = {handler<I>...};
    // Each registration gets its own number, counted from 1, beside registrationSource, so the
    // number matches the row's position in the table and not a place in the source text.
    int line = 1;
    for (cpCallback h : handlers) __cpcdCommandRegister(nullptr, h, CommandCallback, nullptr, registrationSource, line++);
}

}  // namespace

// The sequence runs from 0 to commandCount - 1, so the whole table is registered in one call.
void _cpclRegister() { registerAll(std::make_index_sequence<commandCount>{}); }
