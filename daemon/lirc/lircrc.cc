#include "lirc/lircrc.h"

#include <lirc_client.h>

#include <cstring>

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
