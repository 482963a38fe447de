// The speeds a tty holds, both of them, as the kernel has them (termios2:
// the C library's view shows the output speed for both). Kept apart: the
// kernel's header and <termios.h> cannot be included together.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vorn::posix_test {

bool line_speeds(const char *path, unsigned *input, unsigned *output) {
    int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios2 t;
    bool ok = ioctl(fd, TCGETS2, &t) == 0;
    ::close(fd);
    if (!ok) return false;
    // A standard rate leaves c_ispeed as the kernel last worked it out; the
    // field that counts is CIBAUD, 0 meaning "as the output".
    *output = t.c_ospeed;
    *input = ((t.c_cflag >> IBSHIFT) & CBAUD) == 0 ? t.c_ospeed : t.c_ispeed;
    return true;
}

} // namespace vorn::posix_test
