// The message list and the problem counters every check writes to.
#include <cstdio>
#include <mutex>

#include "platform/text/krtext.h"
#include "setup/kruninst.h"

std::atomic<int32_t> khSeriousCount{0};
std::atomic<int32_t> khPotentialCount{0};

namespace {

std::mutex gListMutex;
// The designed block: messages ended by NULs, one more NUL after the last
// (the string's own terminator); empty when there is no block.
std::u16string gList;

}  // namespace

int khMessageAppend(std::u16string message) {
    if (message.size() > khMessageMax) message.resize(khMessageMax);
    // An embedded NUL would split one message into two entries.
    if (auto nul = message.find(u'\0'); nul != std::u16string::npos) message.resize(nul);
    std::lock_guard lock(gListMutex);
    gList += message;
    gList += u'\0';
    return 0;
}

void khMessageDropLast() {
    std::lock_guard lock(gListMutex);
    if (gList.empty()) return;
    // The last entry starts after the NUL that ends the one before it.
    auto prev = gList.size() >= 2 ? gList.rfind(u'\0', gList.size() - 2) : std::u16string::npos;
    gList.resize(prev == std::u16string::npos ? 0 : prev + 1);
    if (gList.empty()) gList.shrink_to_fit();
}

void khMessagesPrint() { khMessagesPrint(stdout); }

void khMessagesPrint(FILE* out) {
    std::lock_guard lock(gListMutex);
    for (std::size_t at = 0; at < gList.size();) {
        std::size_t end = gList.find(u'\0', at);
        std::fputs(kr::toOs(std::u16string_view(gList).substr(at, end - at)).c_str(), out);
        at = end + 1;
    }
    std::fflush(out);
}

void khMessagesFree() {
    std::lock_guard lock(gListMutex);
    gList.clear();
    gList.shrink_to_fit();
}

const char16_t* khMessageList() {
    std::lock_guard lock(gListMutex);
    return gList.empty() ? nullptr : gList.c_str();
}

std::vector<std::u16string> khMessages() {
    std::lock_guard lock(gListMutex);
    std::vector<std::u16string> out;
    for (std::size_t at = 0; at < gList.size();) {
        std::size_t end = gList.find(u'\0', at);
        out.emplace_back(gList, at, end - at);
        at = end + 1;
    }
    return out;
}
