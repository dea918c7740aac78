// A baud rate that termios has no constant for, set on Linux through the
// kernel's second termios record (any rate the driver can make).
#ifndef RTUHOST_SERIALSPEED_H
#define RTUHOST_SERIALSPEED_H

// False with errno set when the device refuses the rate.
bool setOtherSpeed(int fd, int baud);

#endif
