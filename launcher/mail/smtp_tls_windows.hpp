#pragma once
// The Schannel call that the SMTP client's TLS makes for each handshake step, through a
// pointer that a test may wrap: to answer as Schannel does for a server that asks for a
// client certificate (SEC_I_INCOMPLETE_CREDENTIALS), which Wine's never does.
#include <winsock2.h>  // before windows.h, as the Asio headers want it
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

using InitializeSecurityContextCall = decltype(&InitializeSecurityContextW);
extern InitializeSecurityContextCall schannelInitializeContext;  // InitializeSecurityContextW
