#pragma once
// Texts of Windows error codes for the network side (TLS, peer checks).
#include <cstdint>
#include <string>

// The system's message for a Win32 error or an HRESULT / SECURITY_STATUS, without the
// trailing line break; "Windows error 0x…" when the system has no text for it.
std::string winErrorText(uint32_t code);
