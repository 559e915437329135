// The front panel: four buttons on the button expander, read on each
// falling edge of its interrupt line. Without LIRC a button acts on the
// attenuator itself; with LIRC its first lircrc entry decides: a config
// string holding "hardware_control" acts locally, any other names a key
// that lircd is asked to simulate. A simulation goes to the simulator's
// own thread, so a local action never waits behind lircd.
#pragma once

#include "board/board.h"

class Attenuator;
class KeySimulator;
struct lirc_config;
struct SimulatedKey;

constexpr int kButtons = 4;

class Panel final : public ButtonHandler {
  public:
    Panel(Board& board, Attenuator& attenuator);

    // Binds each button to its lircrc entry for program prog and the key
    // of that name of lircd.conf's first remote; from then on a press goes
    // through them. The configuration and the simulator must outlive every
    // press (the edge watch).
    void use_lirc(const lirc_config* lircrc, const char* prog, KeySimulator& keys);

    // The port byte, read once per edge.
    void on_button_edge() override;

  private:
    struct Binding {
        const char* config = nullptr;
        const SimulatedKey* key = nullptr;
    };

    void act_with_lirc(int button);
    void simulate(int button);

    Board& board_;
    Attenuator& attenuator_;
    KeySimulator* keys_ = nullptr;  // null while LIRC is off
    bool dropping_ = false;         // reported; until a press is taken again
    Binding bindings_[kButtons];
};
