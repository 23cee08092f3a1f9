// The texts and small computations of restoring: the times the restore
// windows show, the restore job's default name and summary, the window of
// a search for older versions, the order of the versions found, the
// as-of time typed into the restore parameter dialogs and the entries of
// the directory trees. Kept apart from the windows so that they can be
// checked on their own.
#pragma once

#include <QString>

#include <cstdint>
#include <ctime>
#include <vector>

namespace wb {

// The latest copy, as a view time.
inline constexpr uint32_t kLatestTime = 0xFFFFFFFFu;

// The restore kinds of the wizard.
enum RestoreKind : int { kRestoreAll = 0, kRestoreVolume = 1, kRestoreFiles = 2, kRestoreRegistry = 3 };

// Restore flags.
inline constexpr uint32_t kRfIfNewer = 1, kRfNoOverwrite = 2, kRfAlways = 4, kRfRenameExisting = 8,
                          kRfPreserveDirs = 16, kRfLogAll = 64, kRfRenameRestored = 128, kRfOpenFiles = 256,
                          kRfDeleted = 512;

// "Latest backup copy", or "%m/%d/%Y  at %H:%M" ("at midnight" at 00:00).
QString VersionTimeText(uint32_t t);
// The Holdfast tree's as-of text: "Latest", or "%m/%d/%Y  at %H:%M:%S"
// ("at midnight" at 00:00:00).
QString TreeAsOfText(uint32_t t);

// "Restore %s for %s", cut to 259 characters.
QString RestoreJobName(int kind, const QString& system);
// The finish page's three texts.
QString RestoreSummaryText(const QString& job, int kind, const QString& volume, uint32_t viewTime);
QString RestoreOptionsText(uint32_t flags, const QString& redirection);
QString RestartNoticeText(const QString& server);

// The overwrite choice the flags hold, first match of 4, 1, 8, 128, 2;
// 0 for none.
uint32_t OverwriteChoice(uint32_t flags);

// A search for older versions: what the search page hands the version page.
struct HistorySearch {
    uint32_t minutes = 0;   // the least interval between versions, 0 for no limit
    uint32_t from = 0;
    uint32_t to = 0;        // kLatestTime: no upper bound
    QString description;
};
// choice 1 (a window of `withinCount` units of `withinMinutes` around
// `centre`; 0 minutes when no unit is chosen) or 2 (every copy); the limit
// applies when `every` is set and `everyMinutes` is not 0.
HistorySearch ComputeHistorySearch(int choice, uint32_t centre, uint32_t withinCount, uint32_t withinMinutes, bool every,
                                   uint32_t everyCount, uint32_t everyMinutes, const QString& everyUnit);
// Newest first as unsigned values: the latest copy leads.
void SortVersionsDescending(std::vector<uint32_t>& versions);

// Parses the as-of time of the restore parameter dialogs against `now`:
// an empty text and `out` set, or the message.
QString ParseRestoreTime(const QString& text, std::time_t now, uint32_t& out);

// A directory tree entry's text.
QString TreeEntryText(const QString& name, bool deleted, bool file, uint64_t size, uint64_t fileTime);

}  // namespace wb
