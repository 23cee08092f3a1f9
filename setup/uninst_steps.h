// Internal to kruninst's removal steps: boxes, services and deletions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Boxes: caption string 101; the answer (uninstId...).
int uninstBox(const std::string& text, uint32_t type);
// A text resource with a name put into its %s.
std::string uninstWithName(int id, const std::string& name);
// The question box: the text with the name, the system's text for the
// error (none for 0), string 124; true for Yes.
bool uninstQuestion(int id, const std::string& name, int error);
// "-a" in the process's command line after its first blank, outside
// double quotes.
bool uninstSilent();
void uninstWait(uint32_t seconds);

// Services by their designed names: "KRSvc" and "kr-jnl".
// 0 when stopped, removed or absent; -1 when the removal is to abort.
int uninstServiceRemove(const std::string& name, bool driver, bool silent);

// Deletes a file of a folder at once, never through a link: 1 when it is
// gone (or was missing).
int uninstFileDelete(const std::string& folder, const std::string& file);
// Deletes the folder with everything below it, never through a link and
// never into another mounted file system: 1 when everything went.
int uninstTreeDelete(const std::string& folder);
// Deletes the files of a folder (not below it) whose names end with
// `suffix`, without regard to case: 1 when every one went.
int uninstFilesDelete(const std::string& folder, const std::string& suffix);
