// Serial line settings and time-outs: thin wrappers over the port's records.
#include "port/port_api.h"

#include "platform/platform.h"
#include "port/net_port.h"

using vorn::os;

namespace {

// A network port has no line settings or time-outs: calls on it fail as on
// a USB port, and change nothing.
bool refused_on_network(HANDLE handle) {
    if (!vorn::is_network_port(handle)) return false;
    os().SetLastError(ERROR_INVALID_FUNCTION);
    return true;
}

} // namespace

extern "C" BOOL WINAPI PMGetPortProperties(HANDLE handle, DCB *dcb) {
    if (!dcb || refused_on_network(handle)) return FALSE;
    return os().GetCommState(handle, dcb) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI PMSetPortProperties(HANDLE handle, DCB dcb) {
    if (refused_on_network(handle)) return FALSE;
    return os().SetCommState(handle, &dcb) ? TRUE : FALSE;
}

namespace {

// Reads the port's current time-outs, lets `change` overwrite some fields,
// applies the whole record. 0 when the current values cannot be read.
template <class Change> BOOL update_timeouts(HANDLE handle, Change change) {
    COMMTIMEOUTS t;
    if (refused_on_network(handle) || !os().GetCommTimeouts(handle, &t)) return FALSE;
    change(t);
    return os().SetCommTimeouts(handle, &t);
}

} // namespace

extern "C" BOOL WINAPI PMSetPortTimeOuts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant,
                                         DWORD write_multiplier, DWORD write_constant) {
    return update_timeouts(handle, [&](COMMTIMEOUTS &t) {
        t.ReadIntervalTimeout = read_interval;
        t.ReadTotalTimeoutMultiplier = read_multiplier;
        t.ReadTotalTimeoutConstant = read_constant;
        t.WriteTotalTimeoutMultiplier = write_multiplier;
        t.WriteTotalTimeoutConstant = write_constant;
    });
}

extern "C" BOOL WINAPI PMSetReadPortTimeOuts(HANDLE handle, DWORD read_interval, DWORD read_multiplier,
                                             DWORD read_constant) {
    return update_timeouts(handle, [&](COMMTIMEOUTS &t) {
        t.ReadIntervalTimeout = read_interval;
        t.ReadTotalTimeoutMultiplier = read_multiplier;
        t.ReadTotalTimeoutConstant = read_constant;
    });
}

// The read side stays as it was: current values MAXDWORD, 0, 0, 0, 0 with arguments 0 and 5000 are
// applied as MAXDWORD, 0, 0, 0, 5000.
extern "C" BOOL WINAPI PMSetWritePortTimeOuts(HANDLE handle, DWORD write_multiplier, DWORD write_constant) {
    return update_timeouts(handle, [&](COMMTIMEOUTS &t) {
        t.WriteTotalTimeoutMultiplier = write_multiplier;
        t.WriteTotalTimeoutConstant = write_constant;
    });
}
