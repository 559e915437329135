// Unix stream socket addresses for the control socket and lircd's socket,
// shared by tessvold, tessctl and the tests: built whole or refused, never
// cut to fit.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

class UnixAddress {
  public:
    // Longest path the address holds, its terminating zero not counted.
    static constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

    // false (errno ENAMETOOLONG) for a path that does not fit with its
    // zero; the address is then empty.
    bool assign(std::string_view path);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    // The family field plus the path without its zero: 11 for /tmp/tess.
    socklen_t size() const { return size_; }
    const char* path() const { return address_.sun_path; }

  private:
    sockaddr_un address_{};
    socklen_t size_ = 0;
};
