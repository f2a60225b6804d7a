#pragma once
// The one way to reach GTK and WebKit from another thread: post a closure to the main loop.
//
//   platform::run_on_main([label] { if (auto* w = app.get_window(label)) w->eval("..."); });
//
// Code that must run on the main thread says so with assert_main_thread().

#include <functional>

namespace korrin_desktop::platform {

using MainTask = std::move_only_function<void()>;

// Queues `task` to run once on the main loop; safe from any thread, never runs it inline.
void run_on_main(MainTask task);

// Records the calling thread as the main thread; called once by the application before its loop.
void mark_main_thread();
[[nodiscard]] bool is_main_thread();
// Ends the process when called off the main thread: GTK state touched elsewhere is a program fault.
void assert_main_thread();
// Ends the process when called on the main thread: for blocking calls that would freeze every window.
void assert_off_main_thread(const char* what);

}  // namespace korrin_desktop::platform
