// A small ALSA control client for the mixer tests: what amixer cannot show
// (each event with the value it reports, the poll descriptor, a read with
// nothing queued, raw writes, one handle used from two threads).
//   ctl_probe DEVICE watch            "ready <step> <on>", then "<numid> <value>" per event
//   ctl_probe DEVICE read             "<step> <on>"
//   ctl_probe DEVICE write NUMID VALUE   prints snd_ctl_elem_write's result
//   ctl_probe DEVICE read-empty       subscribes, prints what snd_ctl_read gives at once
//   ctl_probe DEVICE threads COUNT    writes 0..63 over and over from one thread while
//                                     another reads events; prints "last <step>"
//   ctl_probe DEVICE slider COUNT     subscribed, as a player is, writes the steps 20
//                                     and 21 by turns as fast as it can, each followed
//                                     by the switch's value, as alsa-lib's mixer writes
//                                     both; prints "changed <volume writes that changed
//                                     the value> <switch writes that did>"
//   ctl_probe DEVICE stale FILE       subscribed, reads both, prints "ready"; once FILE
//                                     exists writes the next step, then the switch's
//                                     value as read before, reading no event: what
//                                     alsa-lib's mixer does with its copy; prints
//                                     "wrote <volume result> <switch result>"
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long read_value(snd_ctl_t* ctl, unsigned int numid) {
    snd_ctl_elem_value_t* value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_numid(value, numid);
    if (snd_ctl_elem_read(ctl, value) < 0) return -1;
    return snd_ctl_elem_value_get_integer(value, 0);
}

int write_value(snd_ctl_t* ctl, unsigned int numid, long v) {
    snd_ctl_elem_value_t* value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_numid(value, numid);
    snd_ctl_elem_value_set_integer(value, 0, v);
    return snd_ctl_elem_write(ctl, value);
}

int poll_fd(snd_ctl_t* ctl) {
    pollfd p{};
    return snd_ctl_poll_descriptors(ctl, &p, 1) == 1 ? p.fd : -1;
}

// Waits for the descriptor, then reads every queued event; false on error.
bool next_events(snd_ctl_t* ctl, int timeout_ms, void (*on_event)(snd_ctl_t*, unsigned int)) {
    pollfd p{};
    if (snd_ctl_poll_descriptors(ctl, &p, 1) != 1) return false;
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0) return false;
    if (r == 0) return true;
    unsigned short revents = 0;
    if (snd_ctl_poll_descriptors_revents(ctl, &p, 1, &revents) < 0) return false;
    if ((revents & POLLIN) == 0) return true;
    snd_ctl_event_t* event;
    snd_ctl_event_alloca(&event);
    int rc;
    while ((rc = snd_ctl_read(ctl, event)) > 0) {
        if (snd_ctl_event_get_type(event) == SND_CTL_EVENT_ELEM &&
            (snd_ctl_event_elem_get_mask(event) & SND_CTL_EVENT_MASK_VALUE) != 0) {
            on_event(ctl, snd_ctl_event_elem_get_numid(event));
        }
    }
    return rc == -EAGAIN || rc == 0;
}

int watch(snd_ctl_t* ctl) {
    // Read first, as a mixer does: the subscription then has no news.
    const long step = read_value(ctl, 1);
    const long on = read_value(ctl, 2);
    if (snd_ctl_subscribe_events(ctl, 1) < 0) return 1;
    const int fd = poll_fd(ctl);
    std::printf("ready %ld %ld\n", step, on);
    std::fflush(stdout);
    for (;;) {
        if (!next_events(ctl, -1, [](snd_ctl_t* c, unsigned int numid) {
                std::printf("%u %ld\n", numid, read_value(c, numid));
                std::fflush(stdout);
            })) {
            std::puts("poll failed");
            return 1;
        }
        if (poll_fd(ctl) != fd) {
            std::puts("poll descriptor changed");
            return 1;
        }
    }
}

struct Shared {
    snd_ctl_t* ctl;
    long count;
    std::atomic<bool> done{false};
};

void* writer(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    for (long i = 0; i < s->count; ++i) {
        if (write_value(s->ctl, 1, i % 64) < 0) std::puts("write failed");
    }
    s->done = true;
    return nullptr;
}

int threads(snd_ctl_t* ctl, long count) {
    if (snd_ctl_subscribe_events(ctl, 1) < 0) return 1;
    Shared shared{ctl, count};
    pthread_t t;
    if (pthread_create(&t, nullptr, writer, &shared) != 0) return 1;
    bool ok = true;
    while (ok && !shared.done) {
        ok = next_events(ctl, 10, [](snd_ctl_t* c, unsigned int numid) { read_value(c, numid); });
    }
    pthread_join(t, nullptr);
    std::printf("last %ld\n", read_value(ctl, 1));
    return ok ? 0 : 1;
}

// A slider moved to and fro: every volume write changes the value, so every
// one must reach the daemon, and no switch write may, whatever the echoes of
// the writes before it.
int slider(snd_ctl_t* ctl, long count) {
    if (snd_ctl_subscribe_events(ctl, 1) < 0) return 1;
    long volume_changes = 0;
    long switch_changes = 0;
    long step = read_value(ctl, 1);
    const long on = read_value(ctl, 2);
    for (long i = 0; i < count; ++i) {
        step = step == 20 ? 21 : 20;
        const int v = write_value(ctl, 1, step);
        const int s = write_value(ctl, 2, on);
        if (v < 0 || s < 0) return 1;
        volume_changes += v;
        switch_changes += s;
    }
    std::printf("changed %ld %ld\n", volume_changes, switch_changes);
    return 0;
}

int stale(snd_ctl_t* ctl, const char* file) {
    if (snd_ctl_subscribe_events(ctl, 1) < 0) return 1;
    const long step = read_value(ctl, 1);
    const long on = read_value(ctl, 2);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int waited = 0; access(file, F_OK) != 0; ++waited) {
        if (waited == 10000) return 1;
        usleep(1000);
    }
    const int v = write_value(ctl, 1, step + 1);
    const int s = write_value(ctl, 2, on);
    std::printf("wrote %d %d\n", v, s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(
            "usage: ctl_probe DEVICE watch|read|write NUMID VALUE|read-empty|threads COUNT|slider "
            "COUNT|stale FILE\n",
            stderr);
        return 2;
    }
    snd_ctl_t* ctl;
    if (const int rc = snd_ctl_open(&ctl, argv[1], 0); rc < 0) {
        std::printf("open: %s\n", snd_strerror(rc));
        return 1;
    }
    const char* what = argv[2];
    int status = 2;
    if (std::strcmp(what, "watch") == 0) {
        status = watch(ctl);
    } else if (std::strcmp(what, "read") == 0) {
        std::printf("%ld %ld\n", read_value(ctl, 1), read_value(ctl, 2));
        status = 0;
    } else if (std::strcmp(what, "write") == 0 && argc == 5) {
        std::printf("write: %d\n", write_value(ctl, static_cast<unsigned int>(std::atoi(argv[3])),
                                               std::atol(argv[4])));
        status = 0;
    } else if (std::strcmp(what, "read-empty") == 0) {
        snd_ctl_event_t* event;
        snd_ctl_event_alloca(&event);
        status = snd_ctl_subscribe_events(ctl, 1) < 0 ? 1 : 0;
        // Whatever the subscription queued first.
        while (snd_ctl_read(ctl, event) > 0) {
        }
        std::printf("read: %d\n", snd_ctl_read(ctl, event));
    } else if (std::strcmp(what, "slider") == 0 && argc == 4) {
        status = slider(ctl, std::atol(argv[3]));
    } else if (std::strcmp(what, "stale") == 0 && argc == 4) {
        status = stale(ctl, argv[3]);
    } else if (std::strcmp(what, "threads") == 0 && argc == 4) {
        status = threads(ctl, std::atol(argv[3]));
    }
    snd_ctl_close(ctl);
    return status;
}
