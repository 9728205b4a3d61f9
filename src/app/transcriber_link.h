#pragma once
// What the settings, the status and the minute loop need of the transcriber and of the model
// catalogue: change the running transcriber's language and model, tell whether the selected model
// knows many languages, read how much audio it has transcribed, and start it on the mixed audio.

#include <string>

#include "app/app_state.h"
#include "capture/audio_chunk.h"
#include "common/event_sink.h"
#include "common/time_text.h"
#include "models/speed_result.h"

namespace quorvel {

// Sends whisper.cpp's own log lines to the program's logger (once per process).
void route_engine_logs();

// Hands a changed language setting to the running transcriber, if one runs.
void set_transcriber_language(AppState& state, const std::string& language);
// Hands the model of that name to the running transcriber when it is known and installed; an
// unknown or missing model changes only the setting.
void set_transcriber_model(AppState& state, const Config& config, const std::string& name);
// Whether the model of that name may be chosen: an installed whisper model must be a file
// whisper.cpp can run ("{name} is not a model whisper.cpp can run: {why}"). Unknown and missing
// models may: choosing them changes only the setting.
Result<void> check_model_choice(const AppState& state, const Config& config, const std::string& name);
// The selected model's `multilingual`: the catalogue's entry of that name, else the custom model.
bool model_multilingual(const Config& config);
// The audio the running transcriber has processed since it started; zero when none runs.
Nanos transcribed_total(AppState& state);
// The running transcriber's speed over its recent segments; nothing while none runs or before
// its first segment.
std::optional<SpeedResult> live_transcription_speed(AppState& state);
// Raises the running transcriber's reset flag.
void reset_transcriber(AppState& state);

// Starts the transcriber on the mixed channel with the model the settings select (installing it
// first when it is missing) and publishes its control record and its thread in `state`. A later
// switch that the transcriber refuses puts `whisper_model` back to the model in use.
Result<void> start_transcription(const std::shared_ptr<AppState>& state, const Config& config,
                                 capture::ChunkReceiver mixed, std::shared_ptr<EventSink> events);

}  // namespace quorvel
