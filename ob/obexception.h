// What the client object library reports to its caller: exceptions of
// three classes, thrown by value and caught by reference, and the client's
// copy of one status record of a job or of the server's status log.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "base/gs/gsea.h"

// Every failure of the library. GetErrorMessage gives the text to show.
class CObException : public std::exception {
public:
    explicit CObException(uint32_t code) noexcept : m_ErrorCode(code) {}
    virtual std::u16string GetErrorMessage() const = 0;
    uint32_t GetErrorCode() const noexcept { return m_ErrorCode; }
    const char* what() const noexcept override;

    uint32_t m_ErrorCode;  // an error code, or a text identity of the library
};

// An error code of a server or of the base library with the error
// information that came with it.
class CObKRException : public CObException {
public:
    CObKRException(uint32_t code, const __gseaInfo* info) noexcept;
    // The code's display text with its fields filled from the error
    // information; "?? Can't get ??" when it cannot be built.
    std::u16string GetErrorMessage() const override;

    __gseaInfo m_EASInfo;
};

// A failure of the library itself: a text identity of its string table
// and, optionally, a ready-made text.
class CObLibException : public CObException {
public:
    explicit CObLibException(uint32_t id) noexcept : CObException(id) {}
    CObLibException(uint32_t id, std::u16string message) : CObException(id), m_Message(std::move(message)) {}
    // The message when there is one, else the identity's text, else
    // "Error code N".
    std::u16string GetErrorMessage() const override;

    std::u16string m_Message;
};

// Text identities of the library's string table.
enum : uint32_t {
    OB_TEXT_FIRST = 40000,
    OB_TEXT_NOT_CONNECTED = 40001,
    OB_TEXT_STATUS_PARAMETER = 40004,
    OB_TEXT_BUSY = 40010,
    OB_TEXT_SESSION_LOST = 40026,
    OB_TEXT_LAST = 40027,
};

// The text of an identity of the string table; false (text empty) when it
// has none.
bool obLibTextLoad(uint32_t id, std::u16string& text);

// The messages of a server the library cannot reach: 40001 (not connected)
// or 40026 (communication lost), formatted with the server's display name.
CObLibException obConnectionException(uint32_t id, std::u16string_view displayName);

// The 20-byte head of a status record (KRecsmStatusInfo), little-endian
// on the wire: size, syslogTime, statusID, statusKey, easBufferSize; the
// error information follows it.
inline constexpr uint32_t OB_STATUS_HEAD = 20;

// One status record. A status without a record has code 0, time 0 and an
// empty message, and its parameter getters throw CObLibException 40004.
class CObKRStatus {
public:
    CObKRStatus() = default;
    // Copies `size` bytes of the record; a size below the head or beyond
    // `available` keeps nothing.
    CObKRStatus(const void* record, uint32_t available);
    CObKRStatus& Assign(const void* record, uint32_t available);

    bool HasRecord() const { return !m_Record.empty(); }
    uint32_t GetStatusCode() const;
    // The key of the record on the server.
    uint32_t GetStatusKey() const { return word(12); }
    std::time_t GetTime() const;
    // The formatted text of the status code with the record's fields.
    std::u16string GetMessageW() const;
    // The index-th field (from 1; 0 or less: the first) of that identity.
    uint32_t GetUint32Parameter(uint32_t id, int index) const;
    int32_t GetInt32Parameter(uint32_t id, int index) const;
    uint64_t GetUint64Parameter(uint32_t id, int index) const;
    std::u16string GetStringParameter(uint32_t id, int index) const;

private:
    uint32_t word(uint32_t offset) const;
    void infoGet(__gseaInfo& info) const;
    const uint8_t* field(uint32_t id, int index, uint32_t width, __gseaInfo& info) const;

    std::vector<uint8_t> m_Record;
};

// An empty error-information record of the caller's, ready to be filled.
void obEASInfoInit(__gseaInfo& info);
