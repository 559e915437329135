/*
 * Builds the address in place: zeroing it first gives the copied path its terminating zero, and a
 * refused path leaves size 0.
 */
#include "common/unix_address.h"

#include <cerrno>
#include <cstring>

bool UnixAddress::assign(std::string_view path) {
    std::memset(&address_, 0, sizeof address_);
    address_.sun_family = AF_UNIX;
    size_ = 0;
    if (path.size() > kMaxPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address_.sun_path, path.data(), path.size());
    size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}
