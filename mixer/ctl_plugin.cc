// The ALSA control plugin "tessvol": snd_ctl_ext's callbacks over one
// TessvolMixer per open handle, and the entry point alsa-lib looks up.
// No exception leaves this file: the module is built without them, and
// nothing here allocates but the open.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/control_socket.h"
#include "common/state.h"
#include "tessvol_mixer.h"

namespace {

// A name's position is at once its key, its Element value and its numid less one: "Master Playback
// Switch" is key 1 and numid 2. Reordering the names means reordering Element too.
constexpr const char* kElementNames[kElementCount] = {
    "Master Playback Volume",
    "Master Playback Switch",
};

// The dB scale's step is carried in hundredths of a dB in 16 bits.
constexpr double kMaxDbPerStep = 655.35;

// Everything one open control needs, in a single block. ext.private_data points back at the block
// and ext.tlv.p may point at db_scale inside it, so a Handle must stay at its address until
// delete_handle.
struct Handle {
    explicit Handle(const ControlSocket& socket) : mixer(socket) {}
    snd_ctl_ext_t ext{};
    TessvolMixer mixer;
    unsigned int db_scale[4] = {};  // TLV: type, length, minimum, step
};

// Works only once the entry point has set private_data, which it does before snd_ctl_ext_create
// makes the callbacks reachable.
Handle& handle_of(snd_ctl_ext_t* ext) {
    return *static_cast<Handle*>(ext->private_data);
}

// Keys are unsigned, so this one comparison also turns away SND_CTL_EXT_KEY_NOT_FOUND, the largest
// key value.
bool is_element(snd_ctl_ext_key_t key) {
    return key < kElementCount;
}

Element element_of(snd_ctl_ext_key_t key) {
    return static_cast<Element>(key);
}

// malloc and free rather than new and delete: operator new is all the
// plugin would take from libstdc++, and not loading libstdc++ into every
// amixer run is a good part of its start-up.
Handle* new_handle(const ControlSocket& socket) {
    void* room = std::malloc(sizeof(Handle));
    // The constructor runs in the malloc'd room; a null result becomes -ENOMEM in the entry point.
    return room != nullptr ? ::new (room) Handle(socket) : nullptr;
}

// The counterpart of new_handle: free runs no destructor, so the mixer's is called by hand first.
// Plain delete would not match the malloc.
void delete_handle(Handle* handle) {
    handle->~Handle();
    std::free(handle);
}

// ext lies inside the Handle being freed, so neither it nor its private_data may be touched after
// this call.
void tv_close(snd_ctl_ext_t* ext) noexcept {
    delete_handle(&handle_of(ext));
}

int tv_elem_count(snd_ctl_ext_t*) noexcept {
    return kElementCount;
}

int tv_elem_list(snd_ctl_ext_t*, unsigned int offset, snd_ctl_elem_id_t* id) noexcept {
    if (offset >= kElementCount) return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, kElementNames[offset]);
    return 0;
}

snd_ctl_ext_key_t tv_find_elem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) noexcept {
    // snd_ctl_ext numbers the elements from 1 in list order.
    const unsigned int numid = snd_ctl_elem_id_get_numid(id);
    // A numid, when given, decides alone and the name is not looked at: numid 1 gives key 0. Zero
    // means the caller identifies the element by interface, index and name instead.
    if (numid != 0) return numid <= kElementCount ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
    if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER ||
        snd_ctl_elem_id_get_index(id) != 0) {
        return SND_CTL_EXT_KEY_NOT_FOUND;
    }
    const char* name = snd_ctl_elem_id_get_name(id);
    for (unsigned int i = 0; i < kElementCount; ++i) {
        if (std::strcmp(name, kElementNames[i]) == 0) return i;
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int tv_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                     unsigned int* count) noexcept {
    if (!is_element(key)) return -EINVAL;
    *count = 1;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    if (element_of(key) == Element::volume) {
        *type = SND_CTL_ELEM_TYPE_INTEGER;
        // TLV reading is offered only when the entry point filled in a dB scale, that is, when
        // db_per_step was configured.
        if (ext->tlv.p != nullptr) *acc |= SND_CTL_EXT_ACCESS_TLV_READ;
    } else {
        *type = SND_CTL_ELEM_TYPE_BOOLEAN;
    }
    return 0;
}

int tv_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax,
                        long* istep) noexcept {
    if (!is_element(key)) return -EINVAL;
    *imin = 0;
    // The daemon's limit: a player's 100% is the loudest step it allows.
    *imax = element_of(key) == Element::volume ? handle_of(ext).mixer.max_step() : 1;
    *istep = 1;
    return 0;
}

int tv_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) noexcept {
    if (!is_element(key)) return -EINVAL;
    // Only value[0] is used, since tv_get_attribute reports one value per element.
    return handle_of(ext).mixer.read(element_of(key), value[0]);
}

int tv_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) noexcept {
    if (!is_element(key)) return -EINVAL;
    return handle_of(ext).mixer.write(element_of(key), value[0]);
}

void tv_subscribe_events(snd_ctl_ext_t* ext, int subscribe) noexcept {
    handle_of(ext).mixer.subscribe(subscribe != 0);
}

int tv_read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask) noexcept {
    Element element;
    const int rc = handle_of(ext).mixer.read_event(element);
    // Zero (no event) and negative errors go back as the mixer gave them; id and event_mask are
    // filled in only for a real event.
    if (rc <= 0) return rc;
    const auto index = static_cast<unsigned int>(element);
    // The reverse of the numid rule in tv_find_elem, so that a client can look up the changed
    // element by the id it gets here.
    snd_ctl_elem_id_set_numid(id, index + 1);
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, kElementNames[index]);
    *event_mask = SND_CTL_EVENT_MASK_VALUE;
    return 1;
}

// The descriptor is readable for the watch stream and the reconnection
// timer too; only a queued event is news for the client.
int tv_poll_revents(snd_ctl_ext_t* ext, struct pollfd*, unsigned int,
                    unsigned short* revents) noexcept {
    *revents = handle_of(ext).mixer.event_ready() ? POLLIN : 0;
    return 0;
}

// Static, because each open handle's ext keeps a pointer to this table. Callbacks not assigned
// here stay null through the value initialisation.
const snd_ctl_ext_callback_t kCallbacks = [] {
    snd_ctl_ext_callback_t c{};
    c.close = tv_close;
    c.elem_count = tv_elem_count;
    c.elem_list = tv_elem_list;
    c.find_elem = tv_find_elem;
    c.get_attribute = tv_get_attribute;
    c.get_integer_info = tv_get_integer_info;
    c.read_integer = tv_read_integer;
    c.write_integer = tv_write_integer;
    c.subscribe_events = tv_subscribe_events;
    c.read_event = tv_read_event;
    c.poll_revents = tv_poll_revents;
    return c;
}();

// strncpy writes no terminator when the text fills the space, so the last byte is set separately.
// size must be at least 1.
void copy_text(char* to, size_t size, const char* text) {
    std::strncpy(to, text, size - 1);
    to[size - 1] = '\0';
}

// The parsed configuration of one open. socket borrows the string held by the configuration node:
// it is not freed here and must not be used after that node is gone.
struct Options {
    const char* socket = nullptr;        // none: tessctl's rules
    unsigned int centi_db_per_step = 0;  // 0: no dB scale
};

// Fields that are absent leave their defaults in options. An unknown field fails the open, so a
// misspelt name is reported rather than ignored.
int parse_options(snd_config_t* conf, Options& options) {
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0) continue;
        // These belong to alsa-lib's general configuration syntax, not to this plugin, so they
        // must not reach the unknown-field error.
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
            std::strcmp(id, "hint") == 0) {
            continue;
        }
        if (std::strcmp(id, "socket") == 0) {
            if (snd_config_get_string(entry, &options.socket) < 0) {
                SNDERR("tessvol: socket must be a string (the control socket's path)");
                return -EINVAL;
            }
            continue;
        }
        if (std::strcmp(id, "db_per_step") == 0) {
            double db = 0;
            const bool number = snd_config_get_ireal(entry, &db) == 0;
            // Rounds to hundredths: 0.5 dB gives 50, and 655.35 gives 65535, the most 16 bits
            // hold. A value such as 0.004 is above zero but rounds to 0, which would read as "no
            // dB scale"; the centi < 1 test refuses it. Writing !(db > 0) rather than db <= 0 also
            // refuses a NaN.
            const long centi = number ? std::lround(db * 100) : 0;
            if (!number || !(db > 0) || db > kMaxDbPerStep || centi < 1) {
                SNDERR("tessvol: db_per_step must be a number of dB above 0 and at most %.2f",
                       kMaxDbPerStep);
                return -EINVAL;
            }
            options.centi_db_per_step = static_cast<unsigned int>(centi);
            continue;
        }
        SNDERR("tessvol: unknown field %s", id);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// Opens one control. Options and path are checked before anything is allocated, so those failures
// simply return; from new_handle until snd_ctl_ext_create succeeds, every error path must call
// delete_handle.
SND_CTL_PLUGIN_DEFINE_FUNC(tessvol) {
    (void)root;
    Options options;
    if (const int rc = parse_options(conf, options); rc < 0) return rc;
    ControlSocket socket;
    if (!socket.assign(options.socket)) {
        SNDERR("tessvol: the socket path does not fit a Unix socket address (at most %zu bytes)",
               UnixAddress::kMaxPath);
        return -EINVAL;
    }

    Handle* handle = new_handle(socket);
    if (handle == nullptr) return -ENOMEM;
    // init comes before ext is filled in, as poll_fd is read from the mixer further down.
    if (const int rc = handle->mixer.init(); rc < 0) {
        delete_handle(handle);
        return rc;
    }
    snd_ctl_ext_t& ext = handle->ext;
    ext.version = SND_CTL_EXT_VERSION;
    ext.card_idx = 0;
    copy_text(ext.id, sizeof ext.id, "tessvol");
    copy_text(ext.driver, sizeof ext.driver, "tessvol");
    copy_text(ext.name, sizeof ext.name, "tessvol");
    copy_text(ext.longname, sizeof ext.longname, "Relay attenuator (tessvold)");
    copy_text(ext.mixername, sizeof ext.mixername, "tessvol relay attenuator");
    // alsa-lib copies this descriptor when the control is created, so the mixer has to keep the
    // same one for the life of the handle.
    ext.poll_fd = handle->mixer.poll_fd();
    ext.callback = &kCallbacks;
    ext.private_data = handle;
    if (const unsigned int step = options.centi_db_per_step; step != 0) {
        // From -63 steps below full volume up to 0 dB, no mute at the bottom
        // (the switch mutes).
        handle->db_scale[0] = SND_CTL_TLVT_DB_SCALE;
        handle->db_scale[1] = 2 * sizeof(unsigned int);
        // The length counts only the two words that follow it, minimum and step, in bytes.
        handle->db_scale[2] = static_cast<unsigned int>(-static_cast<int>(kMaxStep * step));
        // The minimum is a negative number of hundredths of a dB kept in an unsigned word. With 63
        // steps of 0.5 dB it is -(63 * 50) = -3150, or -31.5 dB. Even the largest step, 65535,
        // gives a product that fits an int.
        handle->db_scale[3] = step;
        ext.tlv.p = handle->db_scale;
    }

    // On success the handle passes to alsa-lib, and tv_close frees it later; on failure it is
    // still owned here.
    if (const int rc = snd_ctl_ext_create(&ext, name, mode); rc < 0) {
        delete_handle(handle);
        return rc;
    }
    *handlep = ext.handle;
    return 0;
}

// Exports the version symbol that alsa-lib looks for beside the entry point when it loads the
// plugin.
SND_CTL_PLUGIN_SYMBOL(tessvol)

}  // extern "C"
#pragma GCC visibility pop
