// Serial configuration: DCB <-> termios, COMMTIMEOUTS, purge, queue sizes.
//
// The line calls need a tty: FALSE with 6 for a handle that is no open
// device, 1 for a device that is no tty (a parallel port, a USB printer),
// 87 for a NULL record. The time-outs work on every open device, so that
// a write to a parallel port, a printer or a FIFO is bounded as well. The DCB maps to termios as follows:
//   BaudRate         any rate above 0 (standard ones as Bnnn, others through
//                    termios2 BOTHER); 0 is refused with 87
//   ByteSize         5..8 (else 87) -> CS5..CS8
//   Parity           NONE, ODD, EVEN, MARK, SPACE (else 87) -> PARENB,
//                    PARODD, CMSPAR; fParity -> INPCK
//   StopBits         ONE -> no CSTOPB; ONE5 and TWO -> CSTOPB (else 87);
//                    Linux has no 1.5 stop bits: ONE5 sends two, and is
//                    returned as set
//   fOutxCtsFlow, fRtsControl HANDSHAKE -> CRTSCTS (both directions:
//                    Linux does not separate them)
//   fOutX, fInX      -> IXON, IXOFF; XonChar, XoffChar -> VSTART, VSTOP
//                    (equal characters with either on: 87)
//   fDtrControl      DISABLE clears DTR, ENABLE sets it; HANDSHAKE sets it
//                    (Linux has no DTR/DSR handshake)
//   fRtsControl      DISABLE clears RTS, ENABLE sets it; TOGGLE sets it
//                    (no RTS toggling on Linux)
// DTR and RTS are changed with TIOCMBIS/TIOCMBIC; a tty without modem lines
// (a pseudo-terminal) ignores them. What a DCB field cannot mean on Linux
// (fOutxDsrFlow, fDsrSensitivity, fTXContinueOnXoff, fErrorChar, fNull,
// fAbortOnError, XonLim, XoffLim, ErrorChar, EofChar, EvtChar, and the
// cases above) is kept in the open handle's record, and GetCommState
// returns it as set. While the kernel's settings
// are those the last SetCommState left, the whole DCB is returned as set
// (a pseudo-terminal keeps neither size nor parity: CS8, no PARENB, as
// Linux ptys do); once another program has changed them, the fields
// termios holds (speed, size, parity, stop bits, CRTSCTS, IXON/IXOFF and
// their characters) are read from the kernel. DCBlength is left as the
// caller set it.
// COMMTIMEOUTS are the open handle's record (zeroes until set), on any
// device, a tty or not; the plain requests of requests.cpp honour them.
// PurgeComm: TXABORT/RXABORT end the pending overlapped writes/reads with
// 995; TX flags flush the output queue, RX flags the input (tcflush);
// unknown bits 87. SetupComm succeeds (the kernel sizes its own queues).
#include "platform/posix/posix.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

namespace vorn::posix {
namespace {

struct Speed {
    DWORD rate;
    speed_t code;
};
const Speed standard_speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

const Speed *standard_speed(DWORD rate) {
    for (auto &s : standard_speeds)
        if (s.rate == rate) return &s;
    return nullptr;
}

DWORD rate_of(speed_t code) {
    for (auto &s : standard_speeds)
        if (s.code == code) return s.rate;
    return 0;
}

DWORD config_error_from_errno(int e) {
    switch (e) {
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO:
    case ENODEV:
    case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOTTY: return ERROR_INVALID_FUNCTION;
    default: return ERROR_GEN_FAILURE;
    }
}

// The open device behind h (a tty, when asked), held so that it stays open
// during the call.
std::shared_ptr<Device> device_of(HANDLE h, bool tty) {
    std::lock_guard<std::mutex> lock(table_lock());
    Object *o = objects().find(h, Kind::Device);
    if (!o) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (tty && !o->dev->tty) {
        set_last_error(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return o->dev;
}

std::shared_ptr<Device> tty_of(HANDLE h) { return device_of(h, true); }

DCB default_dcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.fBinary = 1;
    d.fDtrControl = 1; // Linux raises DTR and RTS at open
    d.fRtsControl = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

void set_modem_line(int fd, int line, bool on) {
    int bits = line;
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); // no modem lines (a pty): nothing to do
}

constexpr DWORD rts_handshake = 2;

LineRecord::Kernel kernel_view(int fd, const termios &t) {
    LineRecord::Kernel k;
    k.cflag = t.c_cflag;
    k.iflag = t.c_iflag & (IXON | IXOFF | INPCK);
    k.speed = get_baud(fd);
    k.start = t.c_cc[VSTART];
    k.stop = t.c_cc[VSTOP];
    return k;
}

} // namespace

void prepare_tty(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL | IXANY);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

BOOL WINAPI SetCommState(HANDLE h, LPDCB dcb) {
    auto dev = tty_of(h);
    if (!dev) return FALSE;
    if (!dcb || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > 4 || dcb->StopBits > 2 ||
        ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar)) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    termios t;
    if (tcgetattr(dev->fd, &t) != 0) {
        set_last_error(config_error_from_errno(errno));
        return FALSE;
    }
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= sizes[dcb->ByteSize - 5];
    switch (dcb->Parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;          // ODDPARITY
    case 2: t.c_cflag |= PARENB; break;                   // EVENPARITY
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break; // MARKPARITY
    case 4: t.c_cflag |= PARENB | CMSPAR; break;          // SPACEPARITY
    default: break;
    }
    if (dcb->fParity && dcb->Parity != 0) t.c_iflag |= INPCK;
    else t.c_iflag &= ~tcflag_t(INPCK);
    if (dcb->StopBits != 0) t.c_cflag |= CSTOPB;
    bool hardware_flow = dcb->fOutxCtsFlow || dcb->fRtsControl == rts_handshake;
    if (hardware_flow) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF);
    if (dcb->fOutX) t.c_iflag |= IXON;
    if (dcb->fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = cc_t(dcb->XonChar);
    t.c_cc[VSTOP] = cc_t(dcb->XoffChar);
    const Speed *standard = standard_speed(dcb->BaudRate);
    if (standard) {
        // A custom rate set before left its input speed in CIBAUD, which
        // cfsetispeed does not touch: cleared, the input follows the output.
        t.c_cflag &= ~tcflag_t(CIBAUD);
        cfsetispeed(&t, standard->code);
        cfsetospeed(&t, standard->code);
    }
    if (tcsetattr(dev->fd, TCSANOW, &t) != 0 || (!standard && !set_baud(dev->fd, dcb->BaudRate))) {
        set_last_error(config_error_from_errno(errno));
        return FALSE;
    }
    set_modem_line(dev->fd, TIOCM_DTR, dcb->fDtrControl != 0);
    if (!hardware_flow) set_modem_line(dev->fd, TIOCM_RTS, dcb->fRtsControl != 0);
    termios now;
    if (tcgetattr(dev->fd, &now) != 0) now = t;
    std::lock_guard<std::mutex> lock(table_lock());
    LineRecord &rec = dev->line;
    rec.has_dcb = true;
    rec.dcb = *dcb;
    rec.applied = kernel_view(dev->fd, now);
    return TRUE;
}

BOOL WINAPI GetCommState(HANDLE h, LPDCB dcb) {
    auto dev = tty_of(h);
    if (!dev) return FALSE;
    if (!dcb) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    termios t;
    if (tcgetattr(dev->fd, &t) != 0) {
        set_last_error(config_error_from_errno(errno));
        return FALSE;
    }
    DCB d;
    bool as_set;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        const LineRecord &rec = dev->line;
        d = rec.has_dcb ? rec.dcb : default_dcb();
        as_set = rec.has_dcb && rec.applied == kernel_view(dev->fd, t);
    }
    if (as_set) {
        d.DCBlength = dcb->DCBlength;
        *dcb = d;
        return TRUE;
    }
    DWORD rate = get_baud(dev->fd);
    d.BaudRate = rate ? rate : rate_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) d.Parity = 0;
    else if (t.c_cflag & CMSPAR) d.Parity = (t.c_cflag & PARODD) ? 3 : 4;
    else d.Parity = (t.c_cflag & PARODD) ? 1 : 2;
    if (!(t.c_cflag & CSTOPB)) d.StopBits = 0;
    else if (d.StopBits != 1) d.StopBits = 2; // 1.5 as set stays 1.5
    bool hardware_flow = (t.c_cflag & CRTSCTS) != 0;
    if (hardware_flow && !d.fOutxCtsFlow && d.fRtsControl != rts_handshake) {
        d.fOutxCtsFlow = 1;
        d.fRtsControl = rts_handshake;
    } else if (!hardware_flow) {
        d.fOutxCtsFlow = 0;
        if (d.fRtsControl == rts_handshake) d.fRtsControl = 1;
    }
    d.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    d.XonChar = char(t.c_cc[VSTART]);
    d.XoffChar = char(t.c_cc[VSTOP]);
    d.fBinary = 1;
    d.DCBlength = dcb->DCBlength;
    *dcb = d;
    return TRUE;
}

// The open handle's time-outs, read (to_caller) or set from *t under the
// table lock.
static BOOL copy_timeouts(HANDLE h, LPCOMMTIMEOUTS t, bool to_caller) {
    auto dev = device_of(h, false);
    if (!dev) return FALSE;
    if (!t) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(table_lock());
    if (to_caller) *t = dev->line.timeouts;
    else dev->line.timeouts = *t;
    return TRUE;
}

BOOL WINAPI GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) { return copy_timeouts(h, t, true); }
BOOL WINAPI SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS t) { return copy_timeouts(h, t, false); }

BOOL WINAPI PurgeComm(HANDLE h, DWORD flags) {
    auto dev = tty_of(h);
    if (!dev) return FALSE;
    if (DWORD error = emulation::purge_error(flags)) return fail(error);
    {
        std::lock_guard<std::mutex> lock(table_lock());
        abort_requests(*dev, (flags & PURGE_RXABORT) != 0, (flags & PURGE_TXABORT) != 0);
    }
    bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR), rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    if ((tx || rx) && tcflush(dev->fd, tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH) != 0) {
        set_last_error(config_error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupComm(HANDLE h, DWORD, DWORD) { return tty_of(h) ? TRUE : FALSE; }

} // namespace vorn::posix
