// Ctrl-C, SIGTERM or a closed terminal end a run without leaving half of it:
// the handler only notes the signal, and the run looks at the note.
#pragma once

namespace simtool {

// From now on SIGINT, SIGTERM and SIGHUP are noted instead of ending the tool.
void catch_stop_signals();

// The signal noted, or 0.
int stop_signal();

}  // namespace simtool
