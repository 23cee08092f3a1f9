// The tape lists of a storage server: its tapes (usage 15, and 20 without
// the expired ones) and its tape sets (usage 16). Each works on the
// server object given as context; the rows own their tape or tape set.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <initializer_list>

#include "axlvwusage.h"

class CObServer;
class CObTape;
struct KRmsMediaStruct;
struct KRtiRotationBinStruct;

namespace ax {
// The cells of a tape row that depend on more than one field.
QString axTapeLocationText(const CObTape& tape);
QString axTapeExpiresText(const KRmsMediaStruct& media);
QString axTapeRotationText(uint8_t rotBins);
// Whether a tape has a date on which it expires.
bool axTapeHasExpiry(const KRmsMediaStruct& media);
// The rotation bin's kind and tape type as a tape set row shows them.
QString axTapeSetRotationText(uint32_t type);
QString axTapeSetTypeText(uint32_t tapeType);
} // namespace ax

// Shared by the server's tape lists: the server they show, and how they
// lay out their columns and write their rows.
class CAxLvwServerTapes : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    bool IsSortable() override { return true; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;

protected:
    // A report column: its title's text and default width.
    struct Column {
        int textId;
        int width;
    };
    // A report view with one selection; `sorted` keeps the rows sorted by
    // their text as they are inserted.
    void insertReportColumns(std::initializer_list<Column> columns, bool sorted);
    // Inserts a row labelled cells[0] at `row`, the other cells beside it
    // (a null string leaves a cell blank), and moves `row` past it.
    // Answers the row's index, or -1 when the control took no row (the
    // fill was cancelled): the caller then keeps `object`.
    int addRow(int& row, const QStringList& cells, void* object);
    // A stale library cache is dropped before the server's tapes are read.
    void checkLibraries();
    CObServer* server_ = nullptr;
};

class CAxLvwTapes : public CAxLvwServerTapes {
public:
    using CAxLvwServerTapes::CAxLvwServerTapes;
    int GetColumnCount() override { return 7; }
    void InsertColumns() override;
    void Fill(int usage) override;
    int Compare(int sortColumn, void* object1, void* object2) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;
    void DeleteRowObject(void* object) override;
};

class CAxLvwTapeSets : public CAxLvwServerTapes {
public:
    using CAxLvwServerTapes::CAxLvwServerTapes;
    // The find of the last fill ends here.
    ~CAxLvwTapeSets() override;
    int GetColumnCount() override { return 6; }
    void InsertColumns() override;
    void Fill(int usage) override;
    int Compare(int sortColumn, void* object1, void* object2) override;
    void DeleteRowObject(void* object) override;

private:
    void closeFind();
    // Open from one fill to the next: a tape set's operations name the
    // find that produced it.
    void* find_ = nullptr;
};
