#include "index/worker_pool.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#elif defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <thread>
#include <utility>

namespace quiver {

namespace {

// Marks the loaded object that holds this code as never to be unloaded, so that an unload by the
// host leaves it mapped for the threads still waiting in it. False where that cannot be done.
bool keepCodeLoaded() {
#if defined(__linux__)
  Dl_info info;
  link_map* object = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&keepCodeLoaded), &info, reinterpret_cast<void**>(&object),
                RTLD_DL_LINKMAP) == 0 ||
      object == nullptr || object->l_name == nullptr)
    return false;
  // The program itself (named "") is never unloaded.
  if (object->l_name[0] == '\0') return true;
  // NOLOAD: the object is loaded already; this only adds NODELETE to it (and a reference).
  return ::dlopen(object->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#elif defined(__APPLE__)
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&keepCodeLoaded), &info) == 0 || info.dli_fname == nullptr)
    return false;
  // NOLOAD: the object is loaded already; this only adds NODELETE to it (and a reference).
  return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#else
  return false;
#endif
}

}  // namespace

WorkerPool* WorkerPool::shared() {
  // Never destroyed: idle threads wait on it until the process ends.
  static WorkerPool* pool = keepCodeLoaded() ? new WorkerPool() : nullptr;
  return pool;
}

void WorkerPool::start(std::function<void()> task) {
  std::unique_lock<std::mutex> guard(lock_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    guard.unlock();
    wake_.notify_one();
    return;
  }
  try {
    std::thread(&WorkerPool::serve, this).detach();
  } catch (...) {
    // Nothing took a task meanwhile: the lock was held throughout.
    tasks_.pop_back();
    throw;
  }
}

void WorkerPool::serve() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(guard, kIdleLifetime, [&] { return !tasks_.empty(); });
    --idle_;
    if (!woken) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    task();
    task = nullptr;
    guard.lock();
  }
}

}  // namespace quiver
