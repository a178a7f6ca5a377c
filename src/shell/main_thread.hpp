#pragma once
// The one crossing from any thread to the GTK main thread.
//
// Work is always queued to the default main context, never run on the calling thread, even
// when that thread could take the context (as any thread can before the loop runs and after it
// returns). Once the program's main loop has returned, work is no longer run: what was queued
// and not yet run is destroyed then, and later work is destroyed at once on the posting thread.
#include <functional>

namespace qrv::shell {

// Any thread. Runs `work` on the main thread at a later turn of the loop, in posting order.
// Returns false when the loop has ended and the work was dropped.
bool post_to_main(std::function<void()> work);

// Any thread. On the main thread while the loop has not ended, runs `fn` at once; otherwise
// posts it like post_to_main (and so drops it after the end).
void run_on_main(std::function<void()> fn);

// Any thread.
bool on_main_thread();

// Any thread: true on the main thread while it runs the loop (it owns the default main context),
// so that work posted now runs soon after the current callback returns.
bool in_main_loop();

// Any thread: true once the main loop has returned for good.
bool main_loop_ended();

// For the one owner of the loop (the shell's Builder, a test's own loop): names the calling
// thread as the main thread.
void mark_main_thread();

// Main thread, once the program has begun ending: work queued from now on, and what is queued
// already, is no longer run, though the loop may still turn while the end waits on the pages;
// it is dropped with the rest by end_main_loop_work.
void hold_main_loop_work();

// Main thread, after the loop returned for good: drops the queued work and all later work.
void end_main_loop_work();

}  // namespace qrv::shell
