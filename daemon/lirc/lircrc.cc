#include "lirc/lircrc.h"

#include <fcntl.h>
#include <lirc_client.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TESSVOLD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSVOLD_ASAN 1
#endif
#endif

#ifdef TESSVOLD_ASAN
// liblirc_client 0.10.1's lirc_readconfig keeps a copy of the lircrc path
// that nothing frees; a clean shut-down must not fail on it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:liblirc_client.so\n";
}
#endif

lirc_config* read_lircrc(const char* path) {
    lirc_config* lircrc = nullptr;
    if (lirc_readconfig(path, &lircrc, nullptr) != 0) return nullptr;
    if (lircrc->sockfd >= 0) {
        fcntl(lircrc->sockfd, F_SETFD, fcntl(lircrc->sockfd, F_GETFD) | FD_CLOEXEC);
    }
    return lircrc;
}

const char* lircrc_config_for(const lirc_config* lircrc, const char* prog, const char* button) {
    if (lircrc == nullptr) return nullptr;
    // From first, never next: next is liblirc_client's position while the
    // main thread dispatches a key.
    for (const lirc_config_entry* e = lircrc->first; e != nullptr; e = e->next) {
        // liblirc_client keeps other programs' entries in the list too.
        if (e->prog == nullptr || std::strcmp(e->prog, prog) != 0) continue;
        if (e->code == nullptr || e->code->button == nullptr) continue;
        if (std::strcmp(e->code->button, button) != 0) continue;
        return e->config != nullptr ? e->config->string : nullptr;
    }
    return nullptr;
}
