// The DLL's entry callback: loading and unloading do no work.
#include "platform/win_defs.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
