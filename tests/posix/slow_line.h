// A slow line under the posix backend, for one tty path: a serial port or a
// USB printer (LineKind). The test program defines open, fstat, close,
// write, ioctl, tcflush, tcdrain, tcflow, isatty and poll, which the
// backend's calls reach before the C library's. Bytes the backend writes to
// that path wait in a driver queue of 4096 bytes and go out to the real
// device at a fixed rate; TIOCOUTQ reports the queue (a USB printer has no
// TIOCOUTQ: ENOTTY); TCOFLUSH drops it; TCOOFF/TCOON stop and resume it.
// Every other descriptor is untouched.
#ifndef VORN_TESTS_POSIX_SLOW_LINE_H
#define VORN_TESTS_POSIX_SLOW_LINE_H

#include <cstddef>
#include <string>

namespace vorn::posix_test {

// What the line stands for: a serial port, or a USB printer-class device
// (no tty; as its driver, writable again only once what it took has gone
// out, and what it still holds is lost when it is closed).
enum class LineKind { Serial, UsbPrinter };
// The next open of path becomes the slow line, bytes_per_ms its rate.
void slow_down(const std::string &path, double bytes_per_ms, LineKind kind = LineKind::Serial);
// How long a close of the line waits for its queue to go out first, as a
// serial driver's closing wait does (0, the default: not at all).
void slow_line_closing_wait(unsigned ms);
// Changes the rate from now on (0: the line is stalled, as by flow control).
void slow_line_rate(double bytes_per_ms);
// Bytes the line has sent so far, and still holds.
size_t slow_line_sent();
size_t slow_line_queued();

} // namespace vorn::posix_test

#endif
