// The console's tape objects: one tape, one tape set, one operator tape
// action and the rotation settings. The first three stand over client
// library objects that belong to a list or to the server object and read
// them afresh on every call; the rotation object owns its two settings.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>

// Declarations are enough for the pointers below and keep the client library's headers out of this
// one. Code that destroys or looks into these types must include them itself.
class CObRotationInfo;
class CObServer;
class CObTape;
class CObTapeAction;
class CObTapeSet;

// All properties are read-only and have no change signal, so a caller reads again to see the
// effect of a command.
class CAxTape : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxTape")
    Q_PROPERTY(QString Label READ Label)
    Q_PROPERTY(QString CreationDate READ CreationDate)
    Q_PROPERTY(QString LastWriteDate READ LastWriteDate)
    Q_PROPERTY(QString LastUsedDate READ LastUsedDate)
    Q_PROPERTY(QString TapeType READ TapeType)
    Q_PROPERTY(QString Capacity READ Capacity)
    Q_PROPERTY(bool IsLost READ IsLost)
    Q_PROPERTY(bool IsPermanent READ IsPermanent)
    Q_PROPERTY(int LoadCount READ LoadCount)
    Q_PROPERTY(int ErrorCount READ ErrorCount)
    Q_PROPERTY(bool IsExpired READ IsExpired)
    Q_PROPERTY(bool IsInRotation READ IsInRotation)
public:
    // Does not take ownership. The null default allows an object with no tape, which each method
    // accepts.
    explicit CAxTape(CObTape* tape = nullptr) : tape_(tape) {}
    void setOwnerList(QObject* list) { owner_ = list; }

    QString Label() const;
    QString CreationDate() const;
    QString LastWriteDate() const;
    QString LastUsedDate() const;
    QString TapeType() const;
    QString Capacity() const;
    bool IsLost() const;
    bool IsPermanent() const;
    int LoadCount() const;
    int ErrorCount() const;
    bool IsExpired() const;
    bool IsInRotation() const;
    Q_INVOKABLE void Found();
    Q_INVOKABLE void Import();
    Q_INVOKABLE void Recycle();
    Q_INVOKABLE void Lost();
    Q_INVOKABLE void Permanent();

private:
    // The list that errors are reported to, separate from the QObject parent. The pointer turns
    // null by itself when the list is destroyed.
    QPointer<QObject> owner_;
    // Borrowed, and not cleared when the tape goes, so the tape must outlive this object.
    CObTape* tape_;
};

class CAxTapeSet : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxTapeSet")
    Q_PROPERTY(bool IsPermanent READ IsPermanent)
public:
    explicit CAxTapeSet(CObTapeSet* set = nullptr) : set_(set) {}
    void setOwnerList(QObject* list) { owner_ = list; }

    bool IsPermanent() const;
    Q_INVOKABLE void Recycle();
    Q_INVOKABLE void Permanent();

private:
    QPointer<QObject> owner_;
    // Borrowed on the same terms as the tape above.
    CObTapeSet* set_;
};

// The readers other than Selected are not const because they may first make the server object
// forget its libraries.
class CAxTapeAction : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxTapeAction")
    Q_PROPERTY(QString Details READ Details)
    Q_PROPERTY(QString SummaryInfo READ SummaryInfo)
    Q_PROPERTY(QString Label READ Label)
    Q_PROPERTY(int ActionType READ ActionType)
    Q_PROPERTY(int TapeType READ TapeType)
    Q_PROPERTY(QString Item READ Item)
    Q_PROPERTY(bool Selected READ Selected WRITE setSelected)
public:
    // The server may be null; the action then works without the stale-library check.
    explicit CAxTapeAction(CObTapeAction* action = nullptr, CObServer* server = nullptr)
        : action_(action), server_(server) {}
    void setOwnerList(QObject* list) { owner_ = list; }

    QString Details();
    QString SummaryInfo();
    QString Label();
    int ActionType();
    int TapeType();
    QString Item();
    bool Selected() const;
    void setSelected(bool selected);
    Q_INVOKABLE void Execute();

private:
    // The libraries the server object knows may have changed under the
    // action since it was read.
    void forgetStaleLibraries();

    QPointer<QObject> owner_;
    CObTapeAction* action_;
    // Used for the stale-library check alone; commands go to the action itself.
    CObServer* server_;
};

// Settings that depend on a bin are invokable pairs, since a Qt property takes no index. The
// setter repeats the getter's arguments and adds the value last.
class CAxRotationInfo : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxRotationInfo")
    Q_PROPERTY(int OverwriteOptions READ OverwriteOptions WRITE setOverwriteOptions)
public:
    // Bins the console names: the legacy and the offsite settings.
    static constexpr int kLegacy = 1, kOffsite = 2;

    // Takes both settings objects; dynamic creation has neither.
    CAxRotationInfo();
    // Ownership of both moves in. Either may be null, and its bin then reads as -1 and ignores
    // puts.
    CAxRotationInfo(std::unique_ptr<CObRotationInfo> offsite, std::unique_ptr<CObRotationInfo> legacy,
                    uint32_t options);
    ~CAxRotationInfo() override;

    // What the server object writes back.
    const CObRotationInfo* offsite() const { return offsite_.get(); }
    // Still owned here: the pointer is valid only while this object lives, and is null after
    // default construction.
    const CObRotationInfo* legacy() const { return legacy_.get(); }
    uint32_t options() const { return options_; }

    // The same 32 bits as options(), seen as signed for the interface: all bits set reads as -1
    // and is stored back unchanged.
    int OverwriteOptions() const { return int(options_); }
    void setOverwriteOptions(int options) { options_ = uint32_t(options); }
    Q_INVOKABLE void SetQuarterEndDate(int Bin, short Quarter, short Month, short Day);
    Q_INVOKABLE int ExpireType(int Bin) const;
    Q_INVOKABLE void setExpireType(int Bin, int value);
    Q_INVOKABLE int NumDaysToKeep(int Bin) const;
    Q_INVOKABLE void setNumDaysToKeep(int Bin, int value);
    Q_INVOKABLE int NumMonthsToKeep(int Bin) const;
    Q_INVOKABLE void setNumMonthsToKeep(int Bin, int value);
    Q_INVOKABLE int NumQuartersToKeep(int Bin) const;
    Q_INVOKABLE void setNumQuartersToKeep(int Bin, int value);
    Q_INVOKABLE short QuarterEndMonth(int Bin, short Quarter) const;
    Q_INVOKABLE short QuarterEndDay(int Bin, short Quarter) const;
    Q_INVOKABLE short MonthEndDay(int Bin, short Month) const;
    Q_INVOKABLE void setMonthEndDay(int Bin, short Month, short value);

private:
    // Const, yet gives a modifiable object, because a unique pointer does not pass its constness
    // on. Getters and setters can therefore share it.
    CObRotationInfo* bin(int which) const;

    std::unique_ptr<CObRotationInfo> offsite_, legacy_;
    // Zero applies to the default constructor; the other one replaces it.
    uint32_t options_ = 0;
};
