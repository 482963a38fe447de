/* The posix backend: the platform table over Linux devices (serial ports
 * through termios, parallel ports and USB printer class devices through
 * their character devices), for libVornUSBComm.so on Linux tills.
 *
 * Internal to platform/posix/: the shared state of its files, and the
 * Linux contract of each slot where it says more than platform/platform.h
 * or differs from it.
 *
 * Handles. Devices, events, device lists, sockets and registry keys live
 * in one table of the backend's own; a handle (a SOCKET, an HKEY) is the
 * table's key, handed out in steps of 4 from 0x1000 and never again while
 * the process runs, so a stale value is refused with 6 (a socket's with
 * WSAENOTSOCK) and never reaches another object.
 *
 * Names (CreateFileA). A path is a port name, as the port code passes it:
 * "COM5", "com5:", "\\.\COM10", "LPT1", or an interface path handed out by
 * SetupDiGetDeviceInterfaceDetailA ("\\?\usbprint#lp0", "\\?\usbprint#NAME").
 * The "\\.\" prefix and one trailing colon are dropped, then the name is
 * looked up in the port map (port_map.cpp), else the defaults COMn ->
 * /dev/ttyS<n-1> and LPTn -> /dev/lp<n-1> (n from 1, no leading zeros).
 * "\\?\usbprint#lpN" is /dev/usb/lpN, "\\?\usbprint#NAME" the map's NAME.
 * A name nothing covers fails with 2, as does a device that is missing or
 * does not answer (ENOENT, ENXIO, ENODEV, EIO at open). Other open errors:
 * EACCES/EPERM/EBUSY 5, EMFILE/ENFILE 4, ENOMEM 8, else 31. Only
 * OPEN_EXISTING is supported (else 87). Every descriptor is opened
 * O_NONBLOCK|O_NOCTTY|O_CLOEXEC. A tty is put into raw mode at open (no
 * echo, no line editing, no output processing, CLOCAL|CREAD, VMIN 1);
 * software flow control is switched off; speed, size, parity, stop bits and
 * RTS/CTS stay as the kernel holds them, as a Windows driver keeps its
 * settings. Nothing else carries over from an earlier open of the path: a
 * new device at a reused /dev/pts/N or a re-plugged /dev/ttyUSB0 starts
 * from the same defaults (zero time-outs, no DCB record).
 *
 * Exclusive opens. A process-wide record of open devices by real path: an
 * open with share mode 0 of a path held, or any open of a path held with
 * share mode 0, fails with 5. Across processes the device is also locked
 * with flock (LOCK_EX|LOCK_NB for share 0, LOCK_SH otherwise; a lock held
 * elsewhere gives 5). flock is advisory: a program that does not take it
 * (a terminal program, the test's own master side) is not kept out.
 *
 * Requests without threads. See requests.cpp. On a handle opened with
 * FILE_FLAG_OVERLAPPED a read or write first tries the operation without
 * blocking; a read that moves any bytes, or a write that moves all of them,
 * has finished at once (TRUE, the event signalled, the OVERLAPPED written);
 * otherwise the request is recorded as pending (FALSE, 997). A pending read
 * ends as soon as bytes arrive (with those bytes, at most its size), a
 * pending write once all its bytes went out. Requests of one handle end in
 * the order they were made (reads among reads, writes among writes). They
 * are driven, with poll(), by a wait on their event, by GetOverlappedResult
 * (one try without waiting; until the end with waiting), by CancelIo, and
 * by a later ReadFile/WriteFile on the same handle. Linux: COMMTIMEOUTS do
 * not apply to overlapped requests (the caller's wait bounds them); a
 * request never reports 234 (there are no message-mode devices).
 * A handle opened without FILE_FLAG_OVERLAPPED blocks the call (not the
 * process: other threads go on) and honours COMMTIMEOUTS as Windows does:
 *   reads:  MAXDWORD,0,0: at once with what has arrived;
 *           MAXDWORD,MAXDWORD,c (0<c<MAXDWORD): at once if bytes are there,
 *           else when the first byte arrives, or after c ms with none;
 *           otherwise total = multiplier*size + constant (0,0: no limit),
 *           and interval (not 0) ends the read when that long passes
 *           between bytes once the first has come; TRUE with the bytes
 *           read when a limit ends it;
 *   writes: total = multiplier*size + constant (0,0: no limit); TRUE with
 *           the bytes written when the limit ends it.
 * Non-tty handles (a parallel port, a USB printer, a FIFO): their plain
 * reads return at once with what has arrived (Linux); their plain writes
 * honour the write time-outs as a tty's do. A write with no limit still
 * ends when its handle is closed. Closing a
 * handle ends its pending requests with 995 (GetOverlappedResult on the
 * closed handle then reports that, as it does on Windows), and a plain request blocked on
 * it in another thread with 995 too; so does CancelIoEx, for the requests
 * of every thread (a plain one that is moving bytes ends once it must
 * wait; with no OVERLAPPED it returns TRUE, as a plain request may run).
 * An OVERLAPPED given on a plain handle
 * is filled and its event signalled when the call returns.
 * Transfer errors: EIO/ENODEV/ENXIO/EPIPE 1167, ENOSPC 28, EFAULT 998,
 * EBADF (a direction the handle was not opened for) 5, ETIMEDOUT 1460,
 * else 31. A read that meets end of file ends with the bytes it has.
 *
 * Events: manual-reset and unnamed (emulation.h). WaitForSingleObject waits
 * on events only (any other handle: WAIT_FAILED, 6). ReadFile, WriteFile and
 * DeviceIoControl reset the OVERLAPPED's event when they start (an unknown
 * event handle there: 6).
 *
 * Sockets: see network.cpp. Linux: closesocket does not end a call that
 * another thread is making on the socket (platform.h: it ends); a WSAPoll
 * there runs on to its time, a blocking send or recv until it would end by
 * itself, and the descriptor closes once the last such call has left.
 *
 * Line settings: see serial.cpp. Status request: see usb.cpp. Port
 * listing: see spooler.cpp. Fault guard, error box, Sleep: see system.cpp.
 */
#ifndef VORN_PLATFORM_POSIX_POSIX_H
#define VORN_PLATFORM_POSIX_POSIX_H

#include "platform/emulation/emulation.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::posix {

// ---- last-error (per thread) and errno mapping ----
using emulation::fail;
using emulation::last_error;
using emulation::set_last_error;
DWORD open_error_from_errno(int e);     // CreateFileA
DWORD transfer_error_from_errno(int e); // reads, writes, status requests

// ---- time ----
uint64_t now_ms(); // CLOCK_MONOTONIC

// ---- objects of the handle table ----

// An event: a flag, and once a waiter needs one, an eventfd readable while
// it is signalled so that a waiter blocked in poll() wakes when another
// thread signals it. A request that ends within its call (most do) makes
// no system call for its event.
struct Event {
    int efd = -1;
    bool signalled = false;
    ~Event();
    void set();    // under the table lock
    void reset();  // under the table lock
    int wait_fd(); // under the table lock: the eventfd, made now if need be (-1: none could be made)
};

enum class RequestOp { Read, Write };

struct Device;

// A pending overlapped request.
struct Request {
    RequestOp op;
    std::shared_ptr<Device> dev;
    std::shared_ptr<Event> event;
    OVERLAPPED *ov;
    char *buf;
    DWORD size;
    DWORD moved = 0;
    emulation::Issuer issuer;
    bool ended = false;
};

// What one open of a device holds of its line: the DCB last set, the
// time-outs. Every open starts from the defaults (no DCB, zero time-outs),
// so that a new device at a reused path inherits nothing of the old one.
struct LineRecord {
    bool has_dcb = false;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    // The kernel's settings right after that DCB was applied. While they are
    // unchanged the DCB is returned as set (a pseudo-terminal, for one, keeps
    // neither size nor parity); once another program changed them, what the
    // kernel holds is returned.
    struct Kernel {
        uint32_t cflag = 0, iflag = 0, speed = 0;
        uint8_t start = 0, stop = 0;
        bool operator==(const Kernel &o) const {
            return cflag == o.cflag && iflag == o.iflag && speed == o.speed && start == o.start && stop == o.stop;
        }
    } applied;
};

struct Device {
    int fd = -1;
    int wake_fd = -1;                 // eventfd, readable once the handle is closed
    std::atomic<bool> closing{false}; // set with wake_fd, for the checks that need no system call
    // Signalled by CancelIoEx for the plain requests running then, and
    // replaced by a fresh one for those that start later. Under the table lock.
    std::shared_ptr<Event> cancel = std::make_shared<Event>();
    std::string path; // the real path, the key of the open record
    bool overlapped = false;
    bool tty = false;
    bool char_device = false;   // a character device (a tty, a printer), not a file or FIFO
    bool queues_output = false; // a tty whose driver holds output (not a pseudo-terminal, which hands it on)
    bool readable = false, writable = false;
    LineRecord line;                                    // under the table lock
    std::deque<std::shared_ptr<Request>> reads, writes; // pending, in order
    std::mutex plain_read, plain_write;                 // one plain request per direction at a time
    ~Device();
};

// A snapshot of the USB printer interfaces, as SetupDiGetClassDevsA found
// them: the DevicePath each one hands out.
struct DeviceList {
    std::vector<std::string> paths;
};

// A TCP socket (network.cpp): its descriptor closes with the last
// reference, so that a call another thread runs on it when it is closed
// never reaches a descriptor reused meanwhile.
struct Socket {
    int fd = -1;
    ~Socket();
};

// A registry key of the emulated TCP/IP port monitor (network.cpp): a port
// map name mapped to "TCP:host[:port]".
struct RegistryKey {
    std::string host;
    DWORD port = 0;
};

using emulation::Kind;

struct Object {
    Kind kind;
    std::shared_ptr<Device> dev;
    std::shared_ptr<Event> event;
    std::shared_ptr<DeviceList> list;
    std::shared_ptr<Socket> socket;
    std::shared_ptr<RegistryKey> key;
};

// The lock of the handle table, the open record, the devices' line records
// and the pending requests. Never held across a blocking call.
std::mutex &table_lock();
// Under the table lock: the handle table, and the record of open devices
// by real path.
emulation::HandleTable<Object> &objects();
emulation::OpenRecord &opened();

// ---- what a call holds, where the fault guard can give it back ----
// A fault inside a guarded call resumes in the guard by siglongjmp, which
// runs no destructor of the frames it leaves: a lock or a reference held by
// one of them would stay held (a read's lock taken for good, a descriptor
// and its flock never closed). The request paths therefore hold them on a
// per-thread stack instead, and the guard gives back all that was taken
// since it began (system.cpp). Their frames keep raw pointers only.
class HeldLock { // a mutex locked until the end of the scope
  public:
    explicit HeldLock(std::mutex &m);
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
};
class HeldRefs { // the references taken with hold() in its scope
  public:
    HeldRefs();
    ~HeldRefs();
    HeldRefs(const HeldRefs &) = delete;
    HeldRefs &operator=(const HeldRefs &) = delete;

  private:
    size_t depth_;
};
void hold_ref(std::shared_ptr<void> p);
template <class T> T *hold(const std::shared_ptr<T> &p) {
    if (p) hold_ref(p);
    return p.get();
}
// The depth of the stacks now, and giving back what lies above a depth.
struct HeldDepth {
    size_t locks, refs;
};
HeldDepth held_depth();
void release_held(HeldDepth to);

// ---- names (port_map.cpp) ----

struct PortMapping {
    std::string name; // as written in the map, a trailing colon dropped
    std::string path;
};
// The port map as read: its file, whether it was read or why not, its
// mappings in file order, and each line skipped with its number and why.
struct PortMap {
    std::string file;    // VORNUSBCOMM_PORTS, else /etc/vornusbcomm/ports
    bool read = false;   // false: no map (the default file absent), or problem says why
    std::string problem; // why a map that is there could not be read
    std::vector<PortMapping> mappings;
    struct Skipped {
        unsigned line;
        const char *why;
    };
    std::vector<Skipped> skipped;
};
constexpr size_t max_map_bytes = 1 << 20; // a larger map is not read ("larger than 1 MiB")
PortMap load_port_map();
// Adds the mappings and skipped lines of a map's text to map.
void parse_port_map(const std::string &text, PortMap &map);
// A mapping to a network printer: its path is "TCP:host[:port]" (the
// prefix in any case).
inline constexpr char tcp_prefix[] = "TCP:";
inline constexpr size_t tcp_prefix_length = sizeof tcp_prefix - 1;
bool is_network_mapping(const PortMapping &m);
extern const char tcp_monitor_name[]; // the monitor a listing names for those
// The mappings alone (none when the map cannot be read).
std::vector<PortMapping> read_port_map();
// The device path a CreateFileA path stands for, if any: by the map file,
// or by the given mappings.
std::optional<std::string> device_path_for(const char *name);
std::optional<std::string> device_path_in(const std::vector<PortMapping> &map, const char *name);
// The interface path handed out for a USB printer interface key ("lp0" or a
// map name) and its device path.
extern const char usb_interface_prefix[]; // "\\?\usbprint#"
// A name as the map and the listing compare it: ASCII upper case, one
// trailing colon dropped.
std::string port_name_key(std::string name);
bool same_name(const std::string &a, const std::string &b); // case and one trailing colon ignored
// N of each entry of dir named prefix<N> (digits only), in ascending order.
std::vector<unsigned> numbered_devices(const char *dir, const char *prefix);

// ---- USB printer interfaces (usb.cpp) ----

struct UsbPrinter {
    std::string key;         // "lp0", or a map name beginning with USB
    std::string device_path; // /dev/usb/lp0, or the map's path
};
// The interfaces present, in a stable order: map names beginning with USB
// (file order, device present), then /dev/usb/lpN by N.
std::vector<UsbPrinter> usb_printers_present();
// The status request on an open device: see usb.cpp.
BOOL status_request(Device &dev, LPVOID out, DWORD out_size, LPDWORD returned);

// ---- serial (serial.cpp, baud.cpp) ----

// Raw mode at open (see above).
void prepare_tty(int fd);
// Speeds through termios2: any rate; 0 when it cannot be read.
bool set_baud(int fd, DWORD rate);
DWORD get_baud(int fd);

// ---- requests (requests.cpp) ----

// Before a close: lets the output the device holds go out, within the
// write time-outs t for the bytes queued, or close_drain_default_ms when t
// sets none. A tty until its queue is empty; a character device that is no
// tty (a USB printer, whose driver ends its transfer in flight at close)
// until it is writable again. Not under the table lock.
// A tty's output that is still queued at the bound is flushed, so that the
// kernel's close has nothing left to wait for: a serial driver's close
// otherwise waits up to the port's closing_wait (30 s by default) for it.
// closing_wait itself is not set (TIOCSSERIAL): changing it takes
// CAP_SYS_ADMIN, which a till's user does not have, and ptys and USB serial
// adapters without the serial_struct ioctls have none to set.
constexpr uint64_t close_drain_default_ms = 9000; // as long as the port functions give one write request
void drain_before_close(const Device &dev, const COMMTIMEOUTS &t);

// Ends every pending request of dev with 995 (CloseHandle, purges), in
// the given direction(s). Under the table lock.
void abort_requests(Device &dev, bool reads, bool writes);

// ---- the slots, one function per table entry, by the slot's name ----

VORN_PLATFORM_SLOTS(VORN_DECLARE_SLOT)

} // namespace vorn::posix

#endif
