// The service's string table: the texts the tape operator report is made
// of, looked up by number. A block of lines ends with "//endblock".
#include <algorithm>
#include <iterator>

#include "platform/text/krtext.h"
#include "service/im/imglobal.h"

namespace {

// Turns a message number into its text, copied into the caller's buffer. imStringLoad takes the
// product name from the running service's name and finds the other texts by binary search in a
// constant table sorted by number. There is no error result: a number without an entry leaves an
// empty string. Placeholders such as %s come back unfilled, so the caller has to format them with
// arguments that fit the entry.
struct StringEntry {
    uint32_t Id;
    const char16_t* Text;
};

// Stored as an ordinary entry after the last line of a block, as 23072 is after 23070 and 23071. A
// caller that walks a block gets this text back as a copy, so it must compare the characters and
// not the pointer. The lines in front of a marker carry no line end of their own, unlike many of
// the single texts. A block without its marker would run on into the next entries.
constexpr const char16_t* kEndBlock = u"//endblock";

// Sorted by number.
constexpr StringEntry kStrings[] = {
    {23000, u"Tape Operator Report from Quillbank '%s' (%s)"},
    {23001, u"Attention Required Immediately (run the Tape Library Manager)"},
    {23002, u"Attention Requested (run the Tape Library Manager)"},
    {23003, u"No Attention Required"},
    {23004, u"Tape Operator Report From Quillbank '%s'\r\n\r\n"},
    {23005, u"Attention Required Immediately (run the Tape Library Manager)"},
    {23006, u"Attention Requested (run the Tape Library Manager)"},
    {23007, u"No Attention Required"},
    {23008, u"Current Status: %s\r\n"},
    {23009, u"Tape Actions Required:\r\n\r\n"},
    {23010, u"- Check system log for possible errors, and take action as needed.\r\n"},
    {23011, u"tape %d"},
    {23012, u"- Insert %s %s\r\n"},
    {23014, u"- Insert 1 blank tape to replace removed tape\r\n"},
    {23015, u"- Insert %d blank tapes to replace removed tapes\r\n"},
    {23020, u"for restore job '%s'"},
    {23021, u"a new offsite needs to be created"},
    {23022, u"a new onsite tape needs to be created"},
    {23023, u"a blank tape to be used for either onsite or offsite"},
    {23024, u"a tape compaction has been started for the tape"},
    {23025, u"a file needs to be read back into cache from the tape"},
    {23026, u"a new cleaning tape needs to be inserted"},
    {23028, u"This is the current onsite tape"},
    {23029, u"This is the current offsite tape"},
    {23030, u"This tape has the latest versions of protected files"},
    {23031, u"for import of catalog data"},
    {23040, u"reason unknown"},
    {23041, u"full, should be removed"},
    {23042, u"tape can not be used for overwrite"},
    {23043, u"blank tapes are needed to create new tapes"},
    {23044, u"the user requested to remove the offsite tape"},
    {23045, u"slots are needed for restore request"},
    {23046, u"the cleaning tape has been loaded its maximum number of times"},
    {23047, u"the slot is needed for a cleaning tape"},
    {23048, u"slot needed for onsite tape"},
    {23049, u"slot needed for import of catalog data"},
    {23060, u"- Remove %s %s (%s)\r\n"},
    {23061, u"No actions required at this time\r\n"},
    {23062, u"To carry out these actions, start the Quillbank Management Console.\r\n"},
    {23063, u"Run the Tape Library Manager, choose the system, '%s',\r\n"},
    {23064, u"Tapes Currently Mounted:\r\n\r\n"},
    {23065, u"Tape Queue Status:\r\n\r\n"},
    {23070, u"and follow the instructions.  Do not insert or remove tapes until"},
    {23071, u"the Tape Library Manager dismounts the tape library."},
    {23072, kEndBlock},
    {23080, u"This section of the report describes the tapes currently mounted in"},
    {23081, u"the tape libraries.  Each library is identified by a unique number,"},
    {23082, u"(port, bus, SCSI ID).  The slot number indicates the location of the"},
    {23083, u"tape.  The tape information includes the type and the ID of the tape."},
    {23084, kEndBlock},
    {23100, u"Library        Slot            Tape\r\n"},
    {23101, u" from server %s"},
    {23102, u"%s %s %s%s tape %d%s\r\n"},
    {23103, u"Report Generated: %s at %s\r\n\r\n"},
    {23104, u"???"},
    {23105, u"blank"},
    {23106, u"onsite"},
    {23107, u"onsite"},
    {23108, u"offsite"},
    {23109, u"cleaning"},
    {23110, u"expired"},
    {23111, u"other product"},
    {23112, u"unknown"},
    {23113, u"empty slot"},
    {23114, u"unusable"},
    {23120, u"The previous daily report could not be written to the configured file.\r\n"},
    {23121, u"The previous daily report could not be mailed as specified.\r\n"},
    {23122, u"This information has not yet been verified."},
    {23130, u"This report is not configured to be generated automatically on a"},
    {23131, u"daily basis.  To automatically receive a daily report, set the daily"},
    {23132, u"report configuration on the Report Properties dialog box."},
    {23133, kEndBlock},
    {23140, u"AM"},
    {23141, u"PM"},
    {23142, u"This report is automatically generated daily at %s %s.\r\n\r\n"},
    {23143, u"This report is automatically generated daily at %s %s,\r\nif operator intervention is required.\r\n\r\n"},
    {23144, u"It is mailed to:\r\n"},
    {23145, u"It is written to the file %s;\r\n"},
    {23147, u"any previous data in the file is overwritten.\r\n\r\n"},
    {23148, u"the latest report is prepended to the file, with no size limit.\r\n\r\n"},
    {23149,
     u"the latest report is prepended to the file, and the oldest\r\nreports are removed if the file size exceeds "
     u"%s.\r\n\r\n"},
    {23150, u"*************************** END OF REPORT ****************************"},
    {23151, u"Daily Report Configuration:\r\n\r\n"},
    {23152, u"Tape Operator Report From Server '%s'"},
    {23153, u"This section contains detailed technical information that is normally\r\n"},
    {23154, u"intended for technical support personnel.  It can be disabled from\r\n"},
    {23155, u"the Report Properties dialog box.\r\n\r\n"},
    {23156, u"WARNING:\r\n"},
};

}  // namespace

// Returns the buffer it was given, so the call can stand directly inside an expression. Both
// copies are given imStringChars as the size, so the buffer must have room for that many
// characters whatever the expected length of the text.
char16_t* imStringLoad(uint32_t number, char16_t* buffer) {
    // Set before any lookup, so a number that is not found gives an empty string and not what the
    // buffer held before. The buffer must therefore not be null.
    buffer[0] = 0;
    // This number is answered ahead of the search because its text is not a constant: it is the
    // service name as it stands at the time of the call.
    if (number == imProductNameResource) {
        kr::u16copy(buffer, imStringChars, imServiceNameGet());
        return buffer;
    }
    const auto* end = std::end(kStrings);
    // Finds the first entry whose number is not below the one wanted. This works only while
    // kStrings stays in ascending order, so a new entry must go in at its place by number; one
    // added out of order could hide itself or its neighbours from the search.
    const auto* at =
        std::lower_bound(std::begin(kStrings), end, number, [](const StringEntry& e, uint32_t n) { return e.Id < n; });
    // The search also stops at an entry when the number falls in a gap, so the number has to be
    // compared again: 23013 lands on 23014 and leaves the buffer empty. A number above the last
    // entry, such as 23157, gives end, which must be tested first because there is no entry to
    // read there.
    if (at != end && at->Id == number) kr::u16copy(buffer, imStringChars, at->Text);
    return buffer;
}
