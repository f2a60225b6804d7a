/*
 * Keeps the main thread's id in an atomic that mark_main_thread sets, and checks callers against
 * it; run_on_main boxes each task on the heap and hands it to GLib's main loop.
 */
#include "base/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/fatal.hpp"

namespace korrin_desktop::platform {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  (*task)();
  // Removing the source after one call runs each task once; GLib then calls free_task to delete
  // it.
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<MainTask*>(data); }

}  // namespace

void run_on_main(MainTask task) {
  // Default priority rather than idle: replies and scheme answers must not wait behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new MainTask(std::move(task)), free_task);
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void assert_main_thread() {
  if (!is_main_thread()) fatal("GTK or WebKit used off the main thread");
}

void assert_off_main_thread(const char* what) {
  if (is_main_thread()) fatal(std::string(what) + " called on the main thread");
}

}  // namespace korrin_desktop::platform
