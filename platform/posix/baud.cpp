// Line speeds through termios2, which carries any rate (BOTHER), not only
// the standard ones. Kept apart: the kernel's termios2 header and the C
// library's <termios.h> cannot be included together.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "platform/posix/posix.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vorn::posix {

bool set_baud(int fd, DWORD rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}

DWORD get_baud(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace vorn::posix
