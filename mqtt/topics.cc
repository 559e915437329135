/*
 * Builds the full topic names from the prefix once and maps an incoming topic back to its command
 * by whole-string comparison, so "/step" never passes for "/step/set".
 */
#include "topics.h"

Topics::Topics(const std::string& prefix)
    : step(prefix + "/step"),
      mute(prefix + "/mute"),
      availability(prefix + "/availability"),
      step_set(prefix + "/step/set"),
      mute_set(prefix + "/mute/set"),
      command(prefix + "/command") {}

bool Topics::command_of(const char* topic, CommandTopic& out) const {
    if (step_set == topic) {
        out = CommandTopic::step;
    } else if (mute_set == topic) {
        out = CommandTopic::mute;
    } else if (command == topic) {
        out = CommandTopic::command;
    } else {
        return false;
    }
    return true;
}
