// How the automation objects meet failures of the client object library:
// most members follow the error convention (owning list's LastError,
// message box, RPCError) and return their empty result; the few that catch
// nothing by design fail the late-bound call that runs them.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "axdispatch.h"
#include "axstate.h"
#include "ob/obexception.h"

namespace ax {

// "The system is not available": a server no session reaches. The lists
// and the tree pass it over without a message.
inline constexpr uint32_t kAxNotAvailable = 0x90200E0C;

inline QString axQ(std::u16string_view text) {
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}
inline std::u16string axU(const QString& text) { return text.toStdU16String(); }

// Runs `f`; a library failure is reported by the error convention, any
// other failure is dropped silently. True when `f` ran through.
template <class F>
bool axCatch(QObject* ownerList, F&& f) {
    try {
        f();
        return true;
    } catch (const CObException& e) {
        axReportError(ownerList, int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
    return false;
}

// The same for a member with a result: `fallback` after a failure.
template <class T, class F>
T axCatchOr(QObject* ownerList, T fallback, F&& f) {
    std::optional<T> result;
    axCatch(ownerList, [&] { result.emplace(f()); });
    return result ? std::move(*result) : std::move(fallback);
}

// Runs `f`; a library failure fails the late-bound call (axFailCall).
template <class F>
bool axUncaught(F&& f) {
    try {
        f();
        return true;
    } catch (const CObException& e) {
        axFailCall(axQ(e.GetErrorMessage()));
        return false;
    }
}

} // namespace ax
