// vorncomm settings: a serial port's DCB and COMMTIMEOUTS.
#include "commands.h"
#include "common.h"

#include <cstdio>

namespace vorncomm {
namespace {

const char *parity_name(BYTE parity) {
    switch (parity) {
    case NOPARITY: return "none";
    case ODDPARITY: return "odd";
    case EVENPARITY: return "even";
    case MARKPARITY: return "mark";
    case SPACEPARITY: return "space";
    default: return "?";
    }
}

const char *stop_name(BYTE stop) {
    switch (stop) {
    case ONESTOPBIT: return "1";
    case ONE5STOPBITS: return "1.5";
    case TWOSTOPBITS: return "2";
    default: return "?";
    }
}

std::string flow_names(const DCB &dcb) {
    std::string out;
    auto add = [&out](const char *name) {
        if (!out.empty()) out += ", ";
        out += name;
    };
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) add("RTS/CTS");
    if (dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) add("DTR/DSR");
    if (dcb.fOutX) add("XON/XOFF out");
    if (dcb.fInX) add("XON/XOFF in");
    return out.empty() ? "none" : out;
}

BYTE parity_code(const std::string &name) {
    if (name == "odd") return ODDPARITY;
    if (name == "even") return EVENPARITY;
    if (name == "mark") return MARKPARITY;
    if (name == "space") return SPACEPARITY;
    return NOPARITY;
}

BYTE stop_code(const std::string &name) {
    if (name == "1.5") return ONE5STOPBITS;
    if (name == "2") return TWOSTOPBITS;
    return ONESTOPBIT;
}

int fail(HANDLE handle, const char *what, const std::string &port) {
    DWORD code = GetLastError();
    std::fprintf(stderr, "vorncomm: %s %s: last-error %s\n", what, port.c_str(), describe_error(code).c_str());
    PMClosePort(handle);
    return EXIT_FAILED;
}

} // namespace

int run_settings(const std::string &port, const SettingsRequest &r) {
    HANDLE handle;
    int code;
    if (!open_port(port, &handle, &code)) return code;

    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    SetLastError(0);
    if (!PMGetPortProperties(handle, &dcb)) return fail(handle, "cannot read the line settings of", port);
    bool line_change = r.baud || r.bits || !r.parity.empty() || !r.stop.empty();
    if (line_change) {
        if (r.baud) dcb.BaudRate = DWORD(r.baud);
        if (r.bits) dcb.ByteSize = BYTE(r.bits);
        if (!r.parity.empty()) {
            dcb.Parity = parity_code(r.parity);
            dcb.fParity = dcb.Parity != NOPARITY;
        }
        if (!r.stop.empty()) dcb.StopBits = stop_code(r.stop);
        SetLastError(0);
        if (!PMSetPortProperties(handle, dcb)) return fail(handle, "cannot apply the line settings to", port);
    }
    SetLastError(0);
    if (!r.read_timeouts.empty() &&
        !PMSetReadPortTimeOuts(handle, r.read_timeouts[0], r.read_timeouts[1], r.read_timeouts[2]))
        return fail(handle, "cannot apply the read time-outs to", port);
    if (!r.write_timeouts.empty() && !PMSetWritePortTimeOuts(handle, r.write_timeouts[0], r.write_timeouts[1]))
        return fail(handle, "cannot apply the write time-outs to", port);

    // Shown as the port has them now.
    SetLastError(0);
    if (!PMGetPortProperties(handle, &dcb)) return fail(handle, "cannot read the line settings of", port);
    COMMTIMEOUTS t = {};
    bool have_timeouts = GetCommTimeouts(handle, &t) != 0;
    std::printf("%s (%s)\n", port.c_str(), port_kind_name(port_kind(port)));
    std::printf("  baud            %lu\n", (unsigned long)dcb.BaudRate);
    std::printf("  data bits       %u\n", unsigned(dcb.ByteSize));
    std::printf("  parity          %s\n", parity_name(dcb.Parity));
    std::printf("  stop bits       %s\n", stop_name(dcb.StopBits));
    std::printf("  flow control    %s\n", flow_names(dcb).c_str());
    if (have_timeouts) {
        std::printf("  read time-outs  interval %lu, multiplier %lu, constant %lu ms\n",
                    (unsigned long)t.ReadIntervalTimeout, (unsigned long)t.ReadTotalTimeoutMultiplier,
                    (unsigned long)t.ReadTotalTimeoutConstant);
        std::printf("  write time-outs multiplier %lu, constant %lu ms\n", (unsigned long)t.WriteTotalTimeoutMultiplier,
                    (unsigned long)t.WriteTotalTimeoutConstant);
    } else {
        std::printf("  time-outs       unavailable (last-error %s)\n", describe_error(GetLastError()).c_str());
    }
    PMClosePort(handle);
    return EXIT_OK;
}

} // namespace vorncomm
