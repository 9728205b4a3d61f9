#include "commands/commands.h"

namespace quorvel::commands {

Dispatch build_dispatch() {
  Dispatch dispatch;
  register_app_commands(dispatch);
  register_span_commands(dispatch);
  register_transcript_commands(dispatch);
  register_storage_commands(dispatch);
  register_capture_commands(dispatch);
  register_shortcut_commands(dispatch);
  register_model_commands(dispatch);
  register_doc_commands(dispatch);
  register_calendar_commands(dispatch);
  register_git_commands(dispatch);
  register_agent_commands(dispatch);
  register_usage_commands(dispatch);
  return dispatch;
}

}  // namespace quorvel::commands
