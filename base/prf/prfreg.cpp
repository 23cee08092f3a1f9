// Registration of the counters' names and help texts in the performance
// library's tables, and of the provider under the service's
// "Performance" key.
//
// The performance library's values live in our own registry (the machine
// hive). Its text tables "Counter" and "Help" are lists of (index, text)
// pairs; "Last Counter" and "Last Help" are the highest indices in use.
// Nothing else on Linux fills them, so a missing "Last Counter" counts as
// 0 and a missing "Last Help" as 1 (our names then start at 2 and our help
// texts at 3), and missing tables start empty; the first registration
// writes all four. Registry failures are not fatal: a value that cannot be
// read keeps its default, one that cannot be written is skipped.
#include <algorithm>
#include <cerrno>

#include "base/prf/prf_internal.h"
#include "platform/text/krfmt.h"

namespace {

using kr::reg::Hive;
using kr::reg::Status;
using kr::reg::Type;
using kr::reg::Value;

uint32_t dwordOr(const Hive& hive, std::u16string_view key, std::u16string_view name, uint32_t fallback) {
    Value v;
    if (hive.getValue(key, name, v) == Status::Ok && v.type == Type::Dword) return static_cast<uint32_t>(v.number);
    return fallback;
}

std::vector<std::u16string> listOf(const Hive& hive, std::u16string_view name) {
    Value v;
    if (hive.getValue(_prfPerflibTextKey, name, v) == Status::Ok && v.type == Type::MultiSz) return v.strings;
    return {};
}

std::u16string indexText(uint32_t index) { return kr::format(u"%u", index); }

// Removes the pairs from the one with index `first` through the one with
// index `last`; false (list unchanged) when either is missing.
bool removePairs(std::vector<std::u16string>& list, uint32_t first, uint32_t last) {
    const std::u16string firstText = indexText(first);
    const std::u16string lastText = indexText(last);
    std::size_t from = list.size();
    for (std::size_t i = 0; i < list.size(); i += 2)
        if (list[i] == firstText) {
            from = i;
            break;
        }
    if (from == list.size()) return false;
    for (std::size_t i = from; i < list.size(); i += 2)
        if (list[i] == lastText) {
            const std::size_t to = std::min(i + 2, list.size());
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
            return true;
        }
    return false;
}

}  // namespace

std::u16string _prfServiceKey(std::u16string_view service) {
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\";
    key += service;
    key += u"\\Performance";
    return key;
}

_prfTitles _prfTitlesRead(const Hive& hive, std::u16string_view service) {
    const std::u16string key = _prfServiceKey(service);
    _prfTitles t;
    t.FirstCounter = dwordOr(hive, key, u"First Counter", t.FirstCounter);
    t.FirstHelp = dwordOr(hive, key, u"First Help", t.FirstHelp);
    t.LastCounter = dwordOr(hive, key, u"Last Counter", t.LastCounter);
    t.LastHelp = dwordOr(hive, key, u"Last Help", t.LastHelp);
    return t;
}

void _prfUnregister(const Hive& hive, std::u16string_view service) {
    const uint32_t perfLastCounter = dwordOr(hive, _prfPerflibKey, u"Last Counter", 0);
    const uint32_t perfLastHelp = dwordOr(hive, _prfPerflibKey, u"Last Help", 1);
    const std::u16string key = _prfServiceKey(service);
    if (hive.openKey(key) != Status::Ok) return;
    const _prfTitles t = _prfTitlesRead(hive, service);

    std::vector<std::u16string> names = listOf(hive, u"Counter");
    if (removePairs(names, t.FirstCounter, t.LastCounter))
        hive.setValue(_prfPerflibTextKey, u"Counter", Value::multiSz(std::move(names)));
    std::vector<std::u16string> helps = listOf(hive, u"Help");
    if (removePairs(helps, t.FirstHelp, t.LastHelp))
        hive.setValue(_prfPerflibTextKey, u"Help", Value::multiSz(std::move(helps)));

    // Our indices go back only when they were the last ones given out, and
    // only for values that describe a registration (edited or damaged ones
    // would move the performance library's values anywhere).
    const bool described = t.LastCounter >= t.FirstCounter && t.LastHelp >= t.FirstHelp &&
                           (t.LastCounter - t.FirstCounter) % 2 == 0 &&
                           t.LastCounter - t.FirstCounter == t.LastHelp - t.FirstHelp;
    if (described && t.LastCounter == perfLastCounter) {
        const uint32_t span = t.LastCounter - t.FirstCounter + 2;  // 2n
        if (perfLastCounter >= span && perfLastHelp >= span) {
            hive.setValue(_prfPerflibKey, u"Last Counter", Value::dword(perfLastCounter - span));
            hive.setValue(_prfPerflibKey, u"Last Help", Value::dword(perfLastHelp - span));
        }
    }
    hive.deleteKey(key);
}

uint32_t _prfRegister(const Hive& hive, std::u16string_view service, const prfDataEntry* table,
                      std::u16string_view library, _prfTitles* titles) {
    hive.createKey(_prfPerflibKey);
    const uint32_t lastCounter = dwordOr(hive, _prfPerflibKey, u"Last Counter", 0);
    const uint32_t lastHelp = dwordOr(hive, _prfPerflibKey, u"Last Help", 1);
    uint32_t entries = 0;
    while (table[entries].Kind != prfEntryEnd) ++entries;
    if (entries == 0) return EINVAL;
    const uint64_t room = 2 + 2 * uint64_t(entries - 1);
    if (uint64_t(lastCounter) + room > UINT32_MAX || uint64_t(lastHelp) + room > UINT32_MAX) return ERANGE;

    _prfTitles t;
    t.FirstCounter = lastCounter + 2;
    t.FirstHelp = lastHelp + 2;
    t.LastCounter = t.FirstCounter + 2 * (entries - 1);
    t.LastHelp = t.FirstHelp + 2 * (entries - 1);

    const std::u16string key = _prfServiceKey(service);
    hive.createKey(key);
    std::vector<std::u16string> names = listOf(hive, u"Counter");
    std::vector<std::u16string> helps = listOf(hive, u"Help");
    for (uint32_t k = 0; k < entries; ++k) {
        names.push_back(indexText(t.FirstCounter + 2 * k));
        names.push_back(table[k].Name);
        helps.push_back(indexText(t.FirstHelp + 2 * k));
        helps.push_back(table[k].Help);
    }
    hive.setValue(_prfPerflibTextKey, u"Counter", Value::multiSz(std::move(names)), true);
    hive.setValue(_prfPerflibTextKey, u"Help", Value::multiSz(std::move(helps)), true);
    hive.setValue(_prfPerflibKey, u"Last Counter", Value::dword(t.LastCounter));
    hive.setValue(_prfPerflibKey, u"Last Help", Value::dword(t.LastHelp));

    hive.setValue(key, u"Library", Value::sz(library));
    hive.setValue(key, u"Open", Value::sz(u"PrfData_Open"));
    hive.setValue(key, u"Close", Value::sz(u"PrfData_Close"));
    hive.setValue(key, u"Collect", Value::sz(u"PrfData_Collect"));
    hive.setValue(key, u"First Counter", Value::dword(t.FirstCounter));
    hive.setValue(key, u"First Help", Value::dword(t.FirstHelp));
    hive.setValue(key, u"Last Counter", Value::dword(t.LastCounter));
    hive.setValue(key, u"Last Help", Value::dword(t.LastHelp));
    if (titles) *titles = t;
    return 0;
}
