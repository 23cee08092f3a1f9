// A storage server's tape libraries, tapes, tape sets, operator tape
// actions, the tape monitor's details and the rotation settings. A
// library is shared by everything that refers to it (tapes, actions,
// details, finds): it lives as long as the last of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/cs/csrecords.h"

class CObServer;

// The library statuses of event 16 that complete a pause and a resume.
inline constexpr uint32_t OB_LIBRARY_PAUSED = 0x90092775;
inline constexpr uint32_t OB_LIBRARY_RESUMED = 0x90092778;

class CObLibrary {
public:
    CObLibrary(CObServer* server, const KRmsJukeBoxStruct& record) : m_pServer(server), m_Record(record) {}
    // The tapes present in the library, by home slot (the server's
    // OnlineFind).
    void* OnlineFindOpen();
    int OnlineFindNext(void* handle, class CObTape& tape);
    void OnlineFindClose(void* handle);

    CObServer* m_pServer;
    KRmsJukeBoxStruct m_Record;
    uint32_t m_Connection = 0;  // 0 while the library is not open
    std::u16string m_Location;  // "%d.%d.%d" of port, bus and SCSI id with two or more libraries
};

class CObTape {
public:
    CObTape() = default;
    CObTape(CObServer* server, std::shared_ptr<CObLibrary> library, const KRmsOLMStruct& record)
        : m_pServer(server), m_pLibrary(std::move(library)), m_Record(record) {}
    void Lost();
    void Found();
    void Recycle();
    void Permanent(int flag);
    void Import();

    CObServer* m_pServer = nullptr;
    std::shared_ptr<CObLibrary> m_pLibrary;
    KRmsOLMStruct m_Record{};

private:
    void Function(uint32_t operation, uint32_t flag);
};

class CObTapeSet {
public:
    void Recycle();
    void Permanent(int permanent);

    CObServer* m_pServer = nullptr;
    uint32_t m_Enumeration = 0;  // the handle of the find that produced it
    KRtiRotationBinStruct m_Record{};

private:
    void Operation(uint32_t operation, uint32_t parameter);
};

class CObTapeAction {
public:
    CObTapeAction() = default;
    // A removal of the tape from its home slot.
    explicit CObTapeAction(const CObTape& tape);
    void SetLibrary(std::shared_ptr<CObLibrary> library) { m_pLibrary = std::move(library); }
    void Execute();

    CObTape m_Tape;
    std::shared_ptr<CObLibrary> m_pLibrary;
    uint32_t m_Type = 0;  // 1 insert, 2 remove
    std::u16string m_JobName;
    uint32_t m_InsertReason = 0;
    uint32_t m_RemoveReason = 0;
    uint32_t m_Slot = 0;
    uint32_t m_Word1 = 0, m_Word2 = 0;
};

// One item of the tape monitor's details.
class CObTapeDetail {
public:
    uint8_t m_Item[32] = {};  // nBytes, TapeId, JukeboxId, Type, DriveStatus, Objects, OldestObject, RunningStatusOffset
    std::shared_ptr<CObLibrary> m_pLibrary;
    std::u16string m_ObjectName;
    std::unique_ptr<std::array<uint8_t, 32>> m_pRunningStatus;
    std::u16string m_PolicyName;
};

// The items of a tape-details copy: each checked (library known, length
// within what is left and at least its head, running status within the
// item, object and policy names within it, a known running-status type);
// the first bad item ends the walk with a debugging message, the items
// before it kept.
void obTapeDetailsParse(const uint8_t* items, uint32_t bytes,
                        const std::function<std::shared_ptr<CObLibrary>(uint32_t)>& library,
                        std::vector<CObTapeDetail>& details);

class CObRotationInfo {
public:
    KRpmmsRotationInfoStruct m_Info{};
};
