// Apart from serialline.cpp: the kernel's termios headers clash with the C
// library's <termios.h>.
#include "serialspeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool setOtherSpeed(int fd, int baud) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) == -1) return false;
    t.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = speed_t(baud);
    t.c_ospeed = speed_t(baud);
    return ioctl(fd, TCSETS2, &t) != -1;
}
