// The list handler: what one usage of the list control shows. The control
// knows no usage itself; it forwards columns, images, filling, clicks,
// sorting, scrolling, keys and notifications to the handler of its current
// usage, and every operation has a default here that most usages keep.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QVector>
#include <QString>

#include <cstdint>
#include <functional>

class CAxLvw;

// One row as the default GetItemObject reads it.
struct AxLvwRow {
    int index = -1;
    QString text;   // the label, up to 256 characters
    int image = 0;
    int state = 0;  // state image index, 0 for none
    void* object = nullptr;
};

class CAxLvwUsage {
public:
    explicit CAxLvwUsage(CAxLvw* control) : control_(control) {}
    virtual ~CAxLvwUsage() = default;
    CAxLvwUsage(const CAxLvwUsage&) = delete;
    CAxLvwUsage& operator=(const CAxLvwUsage&) = delete;

    // Sets the row's state image and fires ItemChanged with the row.
    virtual void SetItemStateImage(int row, int state);
    virtual void OnCreate() { window_ = true; }
    virtual void OnDestroy() { window_ = false; }
    // TRUE: the control deletes the row objects (through DeleteRowObject)
    // when it clears the list.
    virtual bool ReleaseRows() { return true; }
    virtual bool IsSortable() { return false; }
    // The object is the automation object the console passed (null for
    // none); a handler takes the client-library object behind it.
    virtual void SetContext(QObject*) {}
    // A new automation object the caller owns, or null.
    virtual QObject* GetContext() { return nullptr; }
    virtual void SetServer(QObject*) {}
    virtual QObject* GetServer() { return nullptr; }
    virtual void SetHoldfastServer(QObject*) {}
    virtual QObject* GetHoldfastServer() { return nullptr; }
    virtual int GetColumnCount() { return 1; }
    // Inserts the usage's columns with their default widths and sets the
    // view type and selection style.
    virtual void InsertColumns() {}
    virtual void SetImageLists();
    virtual int GetBitmapId(int) { return 0; }
    virtual void Fill(int) {}
    // The notification the control's window received: a code and a
    // pointer whose ownership the handler defines.
    virtual intptr_t OnNotify(uint32_t, void*) { return 0; }
    // code: -2 click, -3 double click, -5 right click.
    virtual intptr_t OnClick(int, int) { return 0; }
    virtual void OnColumnClick(int column);
    virtual int GetToolTipColumn() { return -1; }
    virtual void OnVScroll(int, int) {}
    virtual void OnKeyDown(int, int, int) {}
    // Negative, zero or positive as object1's row comes before, with or
    // after object2's for the (signed) sort column.
    virtual int Compare(int sortColumn, void* object1, void* object2);
    // A new automation object for the row, or null when it does not exist.
    virtual QObject* GetItemObject(int row);
    virtual QObject* MakeItemObject(const AxLvwRow&) { return nullptr; }
    // Destroys a row object when ReleaseRows said the control does it; the
    // handler knows its objects' type.
    virtual void DeleteRowObject(void*) {}

    CAxLvw* control() const { return control_; }
    bool hasWindow() const { return window_; }
    // 0 unsorted, +n column n-1 ascending, -n column n-1 descending.
    int sortColumn() const { return sortColumn_; }
    void setSortColumn(int s) { sortColumn_ = s; }

private:
    CAxLvw* control_;
    bool window_ = false;
    int sortColumn_ = 0;
};

// The handler of each usage; usages without one (12, 24 and above, and
// those whose handlers are not linked in) leave the control empty. A
// registration returns the maker it replaced.
using AxLvwUsageMaker = std::function<CAxLvwUsage*(CAxLvw* control, int usage)>;
AxLvwUsageMaker AxLvwRegisterUsage(int usage, AxLvwUsageMaker maker);
CAxLvwUsage* AxLvwMakeUsage(CAxLvw* control, int usage);

// The images of a bitmap resource of the library: the strip cut into
// images `width` wide (0: the whole bitmap is one image); empty when the
// library has no such bitmap.
QVector<QPixmap> AxBitmapImages(int id, int width = 0);
