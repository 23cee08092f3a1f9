// The library's exceptions, its string table and status records.
#include "ob/obexception.h"

#include <cstring>
#include <iterator>

#include "ob/oblocal.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// The library's own texts, 40000 onwards, word for word.
constexpr const char16_t* kTexts[] = {
    u"OB Calling error: Must Lookup Rules before modifying them",
    u"Unable to connect to server '%s'",
    u"No main status for job",
    u"Job not found",
    u"A specified status parameter was not found - application error.",
    u"Invalid source path - must be in form d:\\",
    u"Invalid source drive number - must be 0 to 25",
    u"Set Drive Mappings called before Get - application error",
    u"Drive mapping buffer is invalid",
    u"Duplicate source drive in mapping table",
    u"Server is busy; please wait for the previous action to finish",
    u"Server returned an invalid MAPI configuration",
    u"Password must be less than 16 characters",
    u"Server returned an invalid conflict structure",
    u"Server returned invalid rotation information",
    u"Path must start with two backslashes (\\)",
    u"Internal error: Invalid report buffer returned from server",
    u"Internal error; Invalid report configuration received from server",
    u"Specified server name is too long",
    u"Internal error: Invalid tape action received from server",
    u"Internal error; Invalid library id received from server",
    u"Internal app error: Tape library is already open",
    u"Internal app error: Tape library must be opened for pause or resume operation",
    u"Internal app error: No tape libraries when operation requested",
    u"Internal app error: HXStorePath not system rooted",
    u"Tape details are not available",
    u"Communication to server '%s' has been lost",
    u"Internal error: Invalid Dests information received from server",
};
// A text's identity is its position, 40000 plus the index, so 40000 to 40027 need 28 entries. This
// catches a missing or extra text but not two that changed places.
static_assert(std::size(kTexts) == OB_TEXT_LAST - OB_TEXT_FIRST + 1);

// Put together byte by byte, so `p` needs no alignment and the host's byte order does not matter;
// four bytes must be readable.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

const char* CObException::what() const noexcept { return "CObException"; }

// The information is copied into the exception, so callers may pass a local record that ends with
// the throw, as GetMessageW and field do. Without one, an empty record is set up so that
// GetErrorMessage still has a valid one to pass on.
CObKRException::CObKRException(uint32_t code, const __gseaInfo* info) noexcept : CObException(code) {
    if (info)
        m_EASInfo = *info;
    else
        obEASInfoInit(m_EASInfo);
}

std::u16string CObKRException::GetErrorMessage() const {
    std::u16string text;
    __gseaInfo scratch;
    obEASInfoInit(scratch);
    // Errors of the lookup itself go to `scratch`, keeping them apart from the information being
    // shown. A failure gives a fixed text and no exception, since this usually runs while another
    // error is being handled.
    if (objkErrorStringGet(text, m_ErrorCode, &m_EASInfo, &scratch) != 0) return u"?? Can't get ??";
    return text;
}

std::u16string CObLibException::GetErrorMessage() const {
    if (!m_Message.empty()) return m_Message;
    std::u16string text;
    if (obLibTextLoad(m_ErrorCode, text)) return text;
    // Reached for codes outside the string table. The cast makes the number signed, so 0xFFFFFFFF
    // is shown as -1.
    return kr::format(u"Error code %ld", static_cast<int32_t>(m_ErrorCode));
}

bool obLibTextLoad(uint32_t id, std::u16string& text) {
    text.clear();
    // Both ends are checked before the subtraction indexes the table: 40004 gives entry 4, while
    // 39999 would wrap to a huge index.
    if (id < OB_TEXT_FIRST || id > OB_TEXT_LAST) return false;
    text = kTexts[id - OB_TEXT_FIRST];
    return !text.empty();
}

CObLibException obConnectionException(uint32_t id, std::u16string_view displayName) {
    std::u16string format;
    // The fallback serves only when the table gives no text; both identities named in the header
    // have one. Like the table's texts, each fallback has one %s for the server's name.
    if (!obLibTextLoad(id, format))
        format = id == OB_TEXT_SESSION_LOST ? u"Communication with server '%s' has been lost"
                                            : u"I am not connected to server '%s'";
    // The finished text travels as the message, which GetErrorMessage prefers; the bare identity
    // would show the table's text with its %s unfilled.
    return CObLibException(id, kr::format(format, std::u16string(displayName)));
}

void obEASInfoInit(__gseaInfo& info) {
    // The clearing comes first because it would wipe out the two fields set after it.
    std::memset(&info, 0, sizeof info);
    info.AttachedBufferSize = GSEA_AREA_SIZE;
    info.AllowClear = TRUE;
}

// ---- status records ----

CObKRStatus::CObKRStatus(const void* record, uint32_t available) { Assign(record, available); }

CObKRStatus& CObKRStatus::Assign(const void* record, uint32_t available) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Handing a status its own record changes nothing, whatever `available` says.
    if (bytes == m_Record.data() && !m_Record.empty()) return *this;
    std::vector<uint8_t> copy;
    if (bytes && available >= OB_STATUS_HEAD) {
        // The record states its own size in its first word. With 64 stated and 60 available
        // nothing is kept; with 60 stated and 64 available the last 4 bytes are left out.
        const uint32_t size = le32(bytes);
        if (size >= OB_STATUS_HEAD && size <= available) copy.assign(bytes, bytes + size);
    }
    // Replaced even when the new record was refused, so a bad one leaves the status empty and not
    // showing the previous record. From here on m_Record is either empty or at least 20 bytes
    // long, which word and infoGet rely on.
    m_Record = std::move(copy);
    return *this;
}

// There is no check of `offset`: it must lie within the head, so 16 is the highest that can be
// read.
uint32_t CObKRStatus::word(uint32_t offset) const { return m_Record.empty() ? 0 : le32(m_Record.data() + offset); }

uint32_t CObKRStatus::GetStatusCode() const { return word(8); }

std::time_t CObKRStatus::GetTime() const { return static_cast<std::time_t>(word(4)); }

// The record's error information in a buffer of its own; a size that
// reaches past the record is cut to what the record holds.
void CObKRStatus::infoGet(__gseaInfo& info) const {
    obEASInfoInit(info);
    if (m_Record.empty()) return;
    // Cannot go below zero, because Assign keeps no record shorter than the head.
    const uint32_t have = static_cast<uint32_t>(m_Record.size()) - OB_STATUS_HEAD;
    // A record of 60 bytes has 40 after its head, so a stated size of 100 is cut to 40.
    const uint32_t size = std::min(word(16), have);
    gseaBufferSet(&info, size, m_Record.data() + OB_STATUS_HEAD);
}

std::u16string CObKRStatus::GetMessageW() const {
    if (m_Record.empty()) return {};
    __gseaInfo info, eas;
    infoGet(info);
    obEASInfoInit(eas);
    std::u16string text;
    // `info` supplies the fields for the text, while `eas` receives the details of a failed
    // formatting and goes out with the exception.
    if (uint32_t code = objkErrorStringGet(text, GetStatusCode(), &info, &eas)) throw CObKRException(code, &eas);
    return text;
}

// Finds a field and returns a pointer into the caller's `info`, so `info` must outlive every use
// of the result; that is why each getter declares its own. `width` is the number of bytes the
// caller will read. A status without a record is refused first, and a failed search throws with
// the search's own error information.
const uint8_t* CObKRStatus::field(uint32_t id, int index, uint32_t width, __gseaInfo& info) const {
    if (m_Record.empty()) throw CObLibException(OB_TEXT_STATUS_PARAMETER);
    infoGet(info);
    __gseaInfo eas;
    obEASInfoInit(eas);
    const uint8_t* value = nullptr;
    if (uint32_t code = objkEASFieldFind(&info, id, index <= 0 ? 1 : index, &value, &eas))
        throw CObKRException(code, &eas);
    // A value must lie whole inside the used area.
    if (!value || value + width > info.AttachedBuffer + info.AttachedInfoSize)
        throw CObLibException(OB_TEXT_STATUS_PARAMETER);
    return value;
}

uint32_t CObKRStatus::GetUint32Parameter(uint32_t id, int index) const {
    __gseaInfo info;
    // `info` lives to the end of the function, so the four bytes are still there when le32 reads
    // them.
    return le32(field(id, index, 4, info));
}

int32_t CObKRStatus::GetInt32Parameter(uint32_t id, int index) const {
    return static_cast<int32_t>(GetUint32Parameter(id, index));
}

uint64_t CObKRStatus::GetUint64Parameter(uint32_t id, int index) const {
    __gseaInfo info;
    const uint8_t* v = field(id, index, 8, info);
    // The low word comes first: the words 1 and 2 give 0x200000001.
    return uint64_t{le32(v)} | uint64_t{le32(v + 4)} << 32;
}

std::u16string CObKRStatus::GetStringParameter(uint32_t id, int index) const {
    __gseaInfo info;
    // The width of 0 asks only that the text starts no later than the end of the used area, as its
    // length is not yet known; the loop below keeps the reading inside.
    const uint8_t* v = field(id, index, 0, info);
    // The text ends at its terminator or at the end of the used area.
    const uint8_t* end = info.AttachedBuffer + info.AttachedInfoSize;
    std::u16string text;
    // Both bytes of a character must lie before `end`, so an odd last byte is ignored and a text
    // starting right at `end` is empty.
    for (; v + 1 < end; v += 2) {
        const char16_t c = static_cast<char16_t>(v[0] | v[1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}
