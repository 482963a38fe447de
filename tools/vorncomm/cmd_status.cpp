// vorncomm status: the printer's status, asked for once or watched.
//
// Serial, parallel and infrared ports: the real-time status requests
// DLE EOT 1..4, one answer byte each, read with PMReadPort; --watch switches
// on automatic status back (GS a) and reads its 4-byte messages. USB ports:
// the status monitor of the Java natives, called here with a JNI environment
// of our own, so that the tool sees what a Java printer service would.
#include "commands.h"
#include "common.h"
#include "printer_status.h"

#include "bridge/status_monitor.h"
#include "fake_jni.h"
#include "jpos_PortComm_USBWinComm.h"

#include <cstdio>

namespace vorncomm {
namespace {

using namespace vorn::bridge;

constexpr DWORD kAnswerWaitMs = 500;   // for each DLE EOT answer
constexpr DWORD kWatchReadMs = 200;    // one read of the watch loop
constexpr unsigned char kStatusBackAll = 0x0F; // GS a: drawer, online/offline, error, paper sensor

const char *monitor_result_name(jint r) {
    switch (r) {
    case MONITOR_OK: return "MONITOR_OK";
    case MONITOR_NO_CALLBACK: return "MONITOR_NO_CALLBACK";
    case MONITOR_PAPER_OUT: return "MONITOR_PAPER_OUT";
    case MONITOR_DEVICE_ERROR: return "MONITOR_DEVICE_ERROR";
    case MONITOR_NOT_CONNECTED: return "MONITOR_NOT_CONNECTED";
    case MONITOR_BUSY: return "MONITOR_BUSY";
    default: return "unknown result";
    }
}

// Ends a watch: Ctrl-C, the message count or the time limit.
struct WatchLimit {
    const StatusRequest &r;
    double start;
    bool over(long messages) const {
        if (interrupted()) return true;
        if (r.count && messages >= r.count) return true;
        return r.seconds > 0 && now_seconds() - start >= r.seconds;
    }
};

void print_message(double since, const std::string &m, Decoded *last) {
    *last = decode_status_message(reinterpret_cast<const unsigned char *>(m.data()));
    std::printf("  %8.3f s  %s  %s\n", since, hex_bytes(m).c_str(), last->summary().c_str());
    std::fflush(stdout);
}

int watch_exit(long messages, const Decoded &last) {
    if (messages == 0) {
        std::fprintf(stderr, "vorncomm: no status message arrived\n");
        return EXIT_FAILED;
    }
    return last.problem() ? EXIT_PROBLEM : EXIT_OK;
}

// ---- serial, parallel, infrared

bool write_bytes(HANDLE h, const std::string &port, const unsigned char *bytes, LONG n) {
    DWORD count = 0;
    DWORD status = PMWritePort(h, bytes, n, &count);
    if (status == 0 && count == DWORD(n)) return true;
    std::fprintf(stderr, "vorncomm: cannot write to %s: status %s\n", port.c_str(), describe_error(status).c_str());
    return false;
}

// Drops what arrived before the first request (an earlier session's status
// messages, for one), so that each answer read is the answer to its request.
void drop_pending_input(HANDLE h) {
    PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0);
    char buffer[256];
    DWORD got = 0;
    for (int i = 0; i < 64; i++) {
        DWORD status = PMReadPort(h, buffer, sizeof buffer, &got);
        if ((status != 0 && status != ERROR_MORE_DATA) || got == 0) break;
    }
}

int line_status_once(HANDLE h, const std::string &port) {
    PMSetReadPortTimeOuts(h, 0, 0, kAnswerWaitMs); // a read returns with its byte, or after the wait
    Decoded all;
    int answered = 0;
    std::printf("%s (%s), real-time status:\n", port.c_str(), port_kind_name(port_kind(port)));
    for (int n = 1; n <= 4; n++) {
        const unsigned char request[] = {0x10, 0x04, (unsigned char)n}; // DLE EOT n
        if (!write_bytes(h, port, request, sizeof request)) return EXIT_FAILED;
        unsigned char answer = 0;
        DWORD got = 0;
        DWORD status = PMReadPort(h, &answer, 1, &got);
        char label[40];
        std::snprintf(label, sizeof label, "DLE EOT %d (%s)", n, realtime_request_name(n));
        if (got != 1) {
            std::printf("  %-26s --  no answer%s\n", label,
                        status ? (" (read status " + describe_error(status) + ")").c_str() : "");
            continue;
        }
        answered++;
        Decoded d = decode_realtime(n, answer);
        std::printf("  %-26s %02x  %s\n", label, answer, d.summary().c_str());
        all.merge(d);
    }
    if (!answered) {
        std::fprintf(stderr, "vorncomm: no answer from the printer on %s\n", port.c_str());
        return EXIT_FAILED;
    }
    std::printf("status: %s\n", all.words.empty() ? "ready" : all.summary().c_str());
    return all.problem() ? EXIT_PROBLEM : EXIT_OK;
}

int line_status_watch(HANDLE h, const std::string &port, const StatusRequest &r) {
    watch_interrupts();
    PMSetReadPortTimeOuts(h, 0, 0, kWatchReadMs);
    const unsigned char on[] = {0x1D, 0x61, kStatusBackAll}, off[] = {0x1D, 0x61, 0x00};
    if (!write_bytes(h, port, on, sizeof on)) return EXIT_FAILED;
    std::printf("%s (%s), automatic status back; Ctrl-C ends\n", port.c_str(), port_kind_name(port_kind(port)));
    std::fflush(stdout);
    StatusMessageReader reader;
    WatchLimit limit{r, now_seconds()};
    long messages = 0;
    Decoded last;
    int result = EXIT_OK;
    while (!limit.over(messages)) {
        char buffer[64];
        DWORD got = 0;
        DWORD status = PMReadPort(h, buffer, sizeof buffer, &got);
        for (const std::string &m : reader.feed(std::string(buffer, got))) {
            print_message(now_seconds() - limit.start, m, &last);
            if (limit.over(++messages)) break;
        }
        if (status != 0 && status != ERROR_MORE_DATA && status != 1460) {
            std::fprintf(stderr, "vorncomm: cannot read from %s: status %s\n", port.c_str(),
                         describe_error(status).c_str());
            result = EXIT_FAILED;
            break;
        }
    }
    if (!reader.skipped.empty()) std::printf("  other bytes: %s\n", hex_bytes(reader.skipped).c_str());
    write_bytes(h, port, off, sizeof off);
    return result != EXIT_OK ? result : watch_exit(messages, last);
}

// ---- USB, through the status monitor

struct UsbMonitor {
    fakejni::Env jni;
    jobject self = jni.receiver(true);
    jobject lock = jni.lock_object();
    size_t seen = 0; // deliveries already shown

    JNIEnv *env() { return jni.env(); }
    jint poll() { return Java_jpos_PortComm_USBWinComm_readUSBData(env(), self, lock); }
    // Bytes delivered since the last call.
    std::string fresh() {
        std::vector<std::string> all = jni.delivered(self);
        std::string out;
        for (; seen < all.size(); seen++) out += all[seen];
        return out;
    }
    bool write(const unsigned char *bytes, size_t n) {
        std::string data(reinterpret_cast<const char *>(bytes), n);
        return Java_jpos_PortComm_USBWinComm_writeUSBData(env(), self, jni.bytes(data)) == jint(n);
    }
};

unsigned monitor_flags(jint r) {
    switch (r) {
    case MONITOR_PAPER_OUT: return PAPER_END;
    case MONITOR_DEVICE_ERROR:
    case MONITOR_BUSY: return PRINTER_ERROR;
    case MONITOR_NOT_CONNECTED: return OFFLINE;
    default: return 0;
    }
}

// The bytes of one poll: the port status byte alone when it had not
// changed, else what the printer sent (status messages).
Decoded decode_delivery(const std::string &bytes, StatusMessageReader &reader, bool print_lines) {
    Decoded d;
    if (bytes.size() == 1) return decode_port_status(static_cast<unsigned char>(bytes[0]));
    for (const std::string &m : reader.feed(bytes)) {
        Decoded one = decode_status_message(reinterpret_cast<const unsigned char *>(m.data()));
        if (print_lines) std::printf("    message %s  %s\n", hex_bytes(m).c_str(), one.summary().c_str());
        d = one; // the latest message stands
    }
    return d;
}

int usb_status(const std::string &port, const StatusRequest &r) {
    UsbMonitor usb;
    SetLastError(0);
    if (!Java_jpos_PortComm_USBWinComm_openUSBDevice(usb.env(), usb.self, usb.jni.string(port))) {
        std::fprintf(stderr, "vorncomm: cannot open %s: last-error %s\n", port.c_str(),
                     describe_error(GetLastError()).c_str());
        return EXIT_NO_OPEN;
    }
    int exit_code = EXIT_OK;
    StatusMessageReader reader;
    if (!r.watch) {
        jint result = usb.poll();
        std::string bytes = usb.fresh();
        Decoded d = decode_delivery(bytes, reader, true);
        d.flags |= monitor_flags(result);
        std::printf("%s (USB), status monitor:\n", port.c_str());
        std::printf("  result  %s (%ld)\n", monitor_result_name(result), long(result));
        std::printf("  bytes   %s\n", bytes.empty() ? "none" : hex_bytes(bytes).c_str());
        std::printf("status: %s\n", bytes.empty() && result == MONITOR_OK ? "no status bytes" : d.summary().c_str());
        exit_code = (d.problem() || result != MONITOR_OK) ? EXIT_PROBLEM : EXIT_OK;
    } else {
        watch_interrupts();
        const unsigned char on[] = {0x1D, 0x61, kStatusBackAll}, off[] = {0x1D, 0x61, 0x00};
        if (!usb.write(on, sizeof on)) std::fprintf(stderr, "vorncomm: GS a was not written completely\n");
        std::printf("%s (USB), status monitor polls; Ctrl-C ends\n", port.c_str());
        WatchLimit limit{r, now_seconds()};
        long messages = 0;
        jint previous = -1;
        Decoded last;
        while (!limit.over(messages)) {
            jint result = usb.poll();
            if (result != previous) {
                std::printf("  %8.3f s  result %s (%ld)\n", now_seconds() - limit.start, monitor_result_name(result),
                            long(result));
                previous = result;
            }
            std::string bytes = usb.fresh();
            if (bytes.size() == 1) continue; // the unchanged port status byte
            for (const std::string &m : reader.feed(bytes)) {
                print_message(now_seconds() - limit.start, m, &last);
                if (limit.over(++messages)) break;
            }
            std::fflush(stdout);
            if (bytes.empty()) Sleep(100);
        }
        usb.write(off, sizeof off);
        exit_code = watch_exit(messages, last);
    }
    Java_jpos_PortComm_USBWinComm_closeUSBDevice(usb.env(), usb.self);
    return exit_code;
}

} // namespace

int run_status(const std::string &port, const StatusRequest &r) {
    if (port_kind(port) == PortKind::Usb) return usb_status(port, r);
    HANDLE handle;
    int code;
    if (!open_port(port, &handle, &code)) return code;
    drop_pending_input(handle);
    int result = r.watch ? line_status_watch(handle, port, r) : line_status_once(handle, port);
    PMClosePort(handle);
    return result;
}

} // namespace vorncomm
