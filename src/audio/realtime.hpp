#pragma once
// Real-time scheduling for the threads that feed the sound server (the streams' threads): a game on every core
// must not make them late, or the member's voice breaks on the cable and the headphones drop out. The server's own
// threads run real-time for the same reason.
//
// The thread is put in the round-robin real-time class at a modest priority (PipeWire's data thread at the one
// PipeWire's own configuration of real-time clients asks for), with the flag that keeps children
// out of it, either directly (root, or a real-time priority limit that allows it) or through RealtimeKit on the
// system bus (a desktop's usual way). RealtimeKit asks for a limit on the CPU time a real-time thread may take
// without blocking (RLIMIT_RTTIME); on that way only, the process sets it first (200 ms: far beyond what a render
// takes, well within what it allows). The direct way leaves the limit as it is: it counts for every real-time
// thread of the process, the web view's own too, and passing it kills the process.
#include <sys/types.h>

#include <string>

#include "framework/result.hpp"

namespace quillbarrow_lib::audio {

inline constexpr int kRealtimePriority = 10;
inline constexpr long kRealtimeCpuLimitUs = 200'000;

// Makes the Linux thread `tid` of this process real-time. The error says what each way answered.
framework::Status make_thread_realtime(pid_t tid, int priority = kRealtimePriority);

// The audio worker answers presses (it opens the sound and hands it to the outputs): it runs ahead of ordinary
// programs' threads, at this nice level, but time-shared, since opening a file is not bounded as a render is.
inline constexpr int kWorkerNiceLevel = -10;

// Raises the Linux thread `tid` of this process to the nice level `nice`, directly (root, or a nice limit that
// allows it) or through RealtimeKit (which may grant no less than its own floor). The error says what each way
// answered.
framework::Status raise_thread_priority(pid_t tid, int nice);

// The calling thread's Linux id.
pid_t current_thread_id();

// Once per process: logs why the audio threads could not be made real-time (a warning), or that they were (info).
void note_realtime_outcome(const framework::Status& outcome);

}  // namespace quillbarrow_lib::audio
