#pragma once
// Where the program's DLLs come from.

// From here on this process loads DLLs from System32 only, never from the program's folder
// or the current one. Called first thing in the program, before any delay-loaded system
// DLL (BCRYPT, CRYPT32, IPHLPAPI, MSWSOCK, Secur32) is called for the first time.
void searchSystemDllsOnly();
