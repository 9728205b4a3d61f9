#pragma once
// The PulseAudio device layer (also served by PipeWire's pulse server). Input devices are the
// server's sources that are not monitors, named by their description; the system audio is the
// monitor source of the default sink. Every stream has its own connection and event thread, on
// which its data callback runs; so has the device watch, which hears of new sources and sinks and
// of changed defaults through the server's event subscription.

#include <memory>

#include "platform/audio_host.h"

namespace quorvel::platform {

// Connects per call, so a restarted sound server is found again; the server is the one libpulse
// finds (PULSE_SERVER, the user's runtime folder). Never starts a server.
std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace quorvel::platform
