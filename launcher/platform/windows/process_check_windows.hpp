#pragma once
// The command line of another process (opened with PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ rights).
#include <windows.h>

#include <optional>
#include <string>

// Through the system's direct query (Windows 8.1 and later), else from the parameter block.
std::optional<std::wstring> processCommandLine(HANDLE process);
// From the process's parameter block only (read from its memory).
std::optional<std::wstring> processCommandLineFromPeb(HANDLE process);
