// Seams: the routines of modules that are not built yet.
//
// A built module that calls into a module still to come calls a routine of
// the designed name in that module's folder (one file per module,
// <module>_seam.cpp, replaced by the module when it lands). Each such
// routine records its call here, can be made to fail, and answers with a
// value a test may set, so that tests can check what a built module asks
// of the others and in which order. Nothing here is used once every
// module is built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Records the call ("name" or "name detail"); throws the armed code when
// the name (up to the first blank) was armed with imSeamFailSet.
void imSeamCall(std::string_view call);
// The calls recorded since the last clear, oldest first.
std::vector<std::string> imSeamCallsGet();
void imSeamCallsClear();
// Makes every later call of `name` throw `code` (0 stops it).
void imSeamFailSet(std::string_view name, uint32_t code);
// An answer of a seam that returns one: the value set, else `fallback`.
uint64_t imSeamValueGet(std::string_view name, uint64_t fallback);
void imSeamValueSet(std::string_view name, uint64_t value);
// Runs `action` at every later call of `name`, after recording it and
// before an armed failure (tests that need something to happen in the
// middle of an operation). An empty action stops it.
void imSeamActionSet(std::string_view name, std::function<void()> action);
// Forgets calls, failures, values and actions.
void imSeamReset();
