// QBREINIT's pieces: the messages it prints and the deletions it makes.
//
// Every path here is a Linux path without a trailing slash. Deletions never
// follow a symbolic link (a link is removed as a name) and never cross into
// another mounted file system.
#pragma once

#include <string>
#include <vector>

namespace reinit {

// The messages: string resources 40000 to 40014.
const char* text(int id);
// The three designed forms, on standard output.
void say(int id);                                 // "%s\n"
void sayName(int id, const std::string& name);    // "%s: %s\n"
void sayError(int id, const std::string& path, int error);  // "%s, NT error %d\n", the path put in first

// Folders that emptying passes over wherever they lie inside the folder
// emptied (the other configured folders).
struct Keep {
    std::vector<std::string> folders;
};

// Empties `folder` (removing it afterwards unless keepFolder). A missing
// folder is nothing to do. False after the message of the first failure.
bool reinitFolderEmpty(const std::string& folder, bool keepFolder, const Keep& keep);
// Deletes the entries of `folder` whose names begin with `prefix` without
// regard to case (files deleted, folders emptied and removed).
bool prefixDelete(const std::string& folder, const std::string& prefix, const Keep& keep);
// Deletes one file of a folder; a missing file is fine.
bool fileDelete(const std::string& folder, const std::string& name);

}  // namespace reinit
