// LD_PRELOAD shim for the pool-creation failure tests: once armed,
// pthread_create fails with EAGAIN on one chosen call and works on every other,
// so a pool that retried creation would be caught starting threads.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_failing_call{0};  // 0: never fail

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" {

// How many times pthread_create has been called; the driver finds it by dlsym.
int qor_shim_pthread_create_calls() { return g_calls.load(); }

// Makes the n-th call from now (1-based) fail.
void qor_shim_fail_call(int n) { g_failing_call.store(g_calls.load() + n); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (++g_calls == g_failing_call.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

}  // extern "C"
