// Start-up of the program's modules, before the main window exists: the error codes are
// registered with the error-log library and the persistence routines with the network-kernel
// library.
#pragma once

#include <string>
#include <string_view>

namespace cardsrv::host {

// Runs the registrations in their fixed order. Throws cardsrv::Exception "Can not register
// type information functions" when the program's own module handle cannot be had.
void RunModuleStartup();

// The error-info size the error-log library reported during module start-up (0 before).
int StoredErrorInfoSize();

// The program title shown on error boxes: the file name of `program_path` without its
// folders, cut before its first ".", every character after the first in lower case.
std::string ProgramTitle(std::string_view program_path);

// `message` with a full stop appended when its last byte sorts after ".".
std::string WithFullStop(std::string_view message);

}  // namespace cardsrv::host
