// SPDX-License-Identifier: MIT
// Loads PLUGIN (plugin.cpp), calls it on a thread of its own, unloads it
// while that thread still runs and only then lets the thread end: what the
// toolkit keeps for a thread must not outlive the toolkit's code.
//
//   denlo_outside_unload PLUGIN
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: denlo_outside_unload PLUGIN\n");
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* symbol = plugin != nullptr ? dlsym(plugin, "denlo_outside_use") : nullptr;
  if (symbol == nullptr) {
    std::printf("cannot load the plugin: %s\n", dlerror());
    return 1;
  }
  int (*use)() = nullptr;
  std::memcpy(&use, &symbol, sizeof use);
  std::mutex mutex;
  std::condition_variable changed;
  int used = -1;
  bool unloaded = false;
  std::thread user([&] {
    const int rc = use();
    std::unique_lock<std::mutex> lock(mutex);
    used = rc;
    changed.notify_all();
    changed.wait(lock, [&] { return unloaded; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return used != -1; });
  }
  const int closed = dlclose(plugin);
  {
    std::lock_guard<std::mutex> lock(mutex);
    unloaded = true;
  }
  changed.notify_all();
  user.join();
  if (used != 0 || closed != 0) {
    std::printf("the plugin's snapshot answered %d, dlclose %d\n", used, closed);
    return 1;
  }
  return 0;
}
