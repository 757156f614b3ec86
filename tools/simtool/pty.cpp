/*
 * Opens a pseudo-terminal pair, sets the slave side raw, and passes single bytes to the master,
 * where a byte the terminal refuses is counted instead of waited for.
 */
#include "pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace simtool {

SerialPty::SerialPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // The reason is read before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (master_ >= 0) close(master_);
        throw std::runtime_error("cannot open a pseudo-terminal: " + why);
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
        close(master_);
        throw std::runtime_error("cannot name the pseudo-terminal");
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY);
    // A slave that cannot be opened is tolerated: slave_ stays -1 and the destructor skips it.
    if (slave_ >= 0) {
        // Raw, as a USB serial adapter delivers bytes: no CR/LF translation, no echo.
        termios tio{};
        if (tcgetattr(slave_, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetispeed(&tio, B115200);
            cfsetospeed(&tio, B115200);
            tcsetattr(slave_, TCSANOW, &tio);
        }
    }
}

SerialPty::~SerialPty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void SerialPty::write(std::uint8_t byte) {
    // O_NONBLOCK on the master makes a full buffer fail at once here.
    const ssize_t n = ::write(master_, &byte, 1);
    if (n != 1) ++dropped_;
}

}  // namespace simtool
