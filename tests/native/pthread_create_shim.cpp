// LD_PRELOAD shim for the pool-creation failure tests. Once armed, either
// pthread_create fails with EAGAIN on one chosen call and works on every other,
// so a pool that retried creation would be caught starting threads; or the
// thread of one chosen call starts, but every malloc on it fails, as it does
// when the address space runs out just as a new thread first runs. The C
// library allocates a loaded library's thread-local storage for a thread
// with malloc on the thread's first use of it, and ends the process when that
// fails.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size) noexcept;

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_failing_call{0};         // 0: never fail
std::atomic<int> g_malloc_failing_call{0};  // 0: no thread without malloc

// The start routine of the thread whose mallocs fail (one per armed call).
void* (*g_start)(void*) = nullptr;
void* g_start_arg = nullptr;

// Initial-exec: the shim is loaded with the program, so its thread-locals are
// in the static block every thread gets when it is created, and reading one
// here never allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool tl_malloc_fails = false;

void* start_without_malloc(void*) {
  tl_malloc_fails = true;
  return g_start(g_start_arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" {

// How many times pthread_create has been called; the driver finds it by dlsym.
int qor_shim_pthread_create_calls() { return g_calls.load(); }

// Makes the n-th call from now (1-based) fail.
void qor_shim_fail_call(int n) { g_failing_call.store(g_calls.load() + n); }

// Makes every malloc fail on the thread that the n-th call from now starts.
void qor_shim_fail_thread_malloc(int n) { g_malloc_failing_call.store(g_calls.load() + n); }

// Whether this shim's malloc is the process's: a sanitizer runtime linked into
// the program or preloaded before the shim takes its place.
int qor_shim_malloc_interposed() {
  void* found = dlsym(RTLD_DEFAULT, "malloc");
  void* ours = dlsym(RTLD_DEFAULT, "qor_shim_malloc_interposed");
  Dl_info found_info{};
  Dl_info our_info{};
  return found != nullptr && ours != nullptr && dladdr(found, &found_info) != 0 &&
         dladdr(ours, &our_info) != 0 && found_info.dli_fbase == our_info.dli_fbase;
}

// Under a sanitizer its own allocator must serve every allocation.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* malloc(std::size_t size) noexcept {
  if (tl_malloc_fails) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
#endif

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const int call = ++g_calls;
  if (call == g_failing_call.load()) return EAGAIN;
  if (call == g_malloc_failing_call.load()) {
    g_start = start;
    g_start_arg = arg;
    return real(thread, attr, start_without_malloc, nullptr);
  }
  return real(thread, attr, start, arg);
}

}  // extern "C"
