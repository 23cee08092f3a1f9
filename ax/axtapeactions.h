// The tape-action list the console's tape library manager works from:
// the storage server's pending operator actions, optionally joined by a
// removal candidate for every tape standing in a library slot. These
// steps touch no server; the server object reads the records and hands
// them here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CObLibrary;
class CObTape;
class CObTapeAction;

using AxTapeActionList = std::vector<std::unique_ptr<CObTapeAction>>;

// Media type of an on-line record that stands for an empty slot.
inline constexpr unsigned kAxEmptySlot = 8;

// A library's name, empty for none.
std::u16string axLibraryName(const CObLibrary* library);
// The name of the action's library, empty when it has none.
std::u16string axTapeActionLibrary(const CObTapeAction& action);

// Library name (ordinal), then slot, then removes before the other
// actions of the same slot; ties keep the order they came in.
void axSortTapeActions(AxTapeActionList& list);

// Adds a removal candidate, not selected, for each of `online` (one
// library's records in the order the server gave them) that is neither
// an empty slot nor already being removed by an entry of the list, while
// the list holds fewer than `capacity` entries.
void axJoinOnlineTapes(AxTapeActionList& list, const std::vector<CObTape>& online, std::size_t capacity);

// Gives each selected insert of the list a slot that will be free: one
// being emptied by a selected remove keeps its slot; otherwise the first
// free slot of its own library, else of any library. `online` holds the
// on-line records of every library in library order. Sorts the list.
void axFixTapeActions(AxTapeActionList& list, const std::vector<CObTape>& online);
