// The prebuilt modules run on glibc 2.28 and later although they are built against a newer
// glibc. The linker binds each C library function to its newest version, and a few of the
// functions the module calls got a new version after 2.28:
//   - pthread_create, pthread_join and pthread_detach (2.34, when libpthread moved into libc),
//     and dlopen and dladdr1 (2.34, when libdl did; before, the program's libdl has them),
//   - stat, fstat, lstat and fstatat (2.33, which made them real functions; before, the
//     headers turned them into calls of __xstat and its relatives),
//   - log (2.29, the same function without the old error-handling modes),
//   - pthread_cond_clockwait (new in 2.30) and __libc_single_threaded (new in 2.32), which the
//     C++ library's headers use.
// The portable build links with --wrap for each of them (CMakeLists.txt), which sends every
// call to the __wrap_ function here, and these call the older versions, which every glibc
// since 2.28 still has, or do without the new function. Only the portable build compiles this
// file; a build from source binds to the glibc it is built on.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <limits>

extern "C" {

// The older versions, named here by the versions glibc gave them (the first version of each
// architecture's port, or 2.4 where fstatat came later).
int glibcPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                       void* argument);
int glibcPthreadJoin(pthread_t thread, void** result);
int glibcPthreadDetach(pthread_t thread);
void* glibcDlopen(const char* file, int mode);
int glibcDladdr1(const void* address, Dl_info* info, void** extra, int flags);
int glibcXstat(int version, const char* path, struct stat* result);
int glibcFxstat(int version, int fd, struct stat* result);
int glibcLxstat(int version, const char* path, struct stat* result);
int glibcFxstatat(int version, int directory, const char* path, struct stat* result, int flags);
double glibcLog(double x);

#if defined(__x86_64__)
__asm__(".symver glibcPthreadCreate, pthread_create@GLIBC_2.2.5");
__asm__(".symver glibcPthreadJoin, pthread_join@GLIBC_2.2.5");
__asm__(".symver glibcPthreadDetach, pthread_detach@GLIBC_2.2.5");
__asm__(".symver glibcDlopen, dlopen@GLIBC_2.2.5");
__asm__(".symver glibcDladdr1, dladdr1@GLIBC_2.3.3");
__asm__(".symver glibcXstat, __xstat@GLIBC_2.2.5");
__asm__(".symver glibcFxstat, __fxstat@GLIBC_2.2.5");
__asm__(".symver glibcLxstat, __lxstat@GLIBC_2.2.5");
__asm__(".symver glibcFxstatat, __fxstatat@GLIBC_2.4");
__asm__(".symver glibcLog, log@GLIBC_2.2.5");
// The struct stat layout the __xstat functions are asked for: the one of <sys/stat.h>.
constexpr int kStatVersion = 1;
#elif defined(__aarch64__)
__asm__(".symver glibcPthreadCreate, pthread_create@GLIBC_2.17");
__asm__(".symver glibcPthreadJoin, pthread_join@GLIBC_2.17");
__asm__(".symver glibcPthreadDetach, pthread_detach@GLIBC_2.17");
__asm__(".symver glibcDlopen, dlopen@GLIBC_2.17");
__asm__(".symver glibcDladdr1, dladdr1@GLIBC_2.17");
__asm__(".symver glibcXstat, __xstat@GLIBC_2.17");
__asm__(".symver glibcFxstat, __fxstat@GLIBC_2.17");
__asm__(".symver glibcLxstat, __lxstat@GLIBC_2.17");
__asm__(".symver glibcFxstatat, __fxstatat@GLIBC_2.17");
__asm__(".symver glibcLog, log@GLIBC_2.17");
constexpr int kStatVersion = 0;
#else
#error "the glibc versions of the portable build are known for x86-64 and arm64 only"
#endif

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument) {
  return glibcPthreadCreate(thread, attributes, start, argument);
}

int __wrap_pthread_join(pthread_t thread, void** result) {
  return glibcPthreadJoin(thread, result);
}

int __wrap_pthread_detach(pthread_t thread) { return glibcPthreadDetach(thread); }

void* __wrap_dlopen(const char* file, int mode) { return glibcDlopen(file, mode); }

int __wrap_dladdr1(const void* address, Dl_info* info, void** extra, int flags) {
  return glibcDladdr1(address, info, extra, flags);
}

int __wrap_stat(const char* path, struct stat* result) {
  return glibcXstat(kStatVersion, path, result);
}

int __wrap_fstat(int fd, struct stat* result) { return glibcFxstat(kStatVersion, fd, result); }

int __wrap_lstat(const char* path, struct stat* result) {
  return glibcLxstat(kStatVersion, path, result);
}

int __wrap_fstatat(int directory, const char* path, struct stat* result, int flags) {
  return glibcFxstatat(kStatVersion, directory, path, result, flags);
}

double __wrap_log(double x) { return glibcLog(x); }

// Whether the process runs one thread only, which lets the C++ library skip atomic reference
// counts. Never claimed here: the counts are always atomic, which is right in every process.
char __wrap___libc_single_threaded = 0;

// A wait until a deadline on `clock` (the C++ library waits on the steady clock), as a wait
// until the same distance from now on the system clock, which is the clock of the library's
// condition variables. A change of the system clock during the wait moves its end, as it does
// in a C++ library built without pthread_cond_clockwait; the callers' waits recheck their
// condition and their own deadline when woken.
int __wrap_pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex,
                                  clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(condition, mutex, deadline);
  constexpr long kNanosecondsPerSecond = 1'000'000'000;
  timespec now{};
  timespec wallNow{};
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &wallNow) != 0)
    return EINVAL;
  time_t seconds = deadline->tv_sec - now.tv_sec;
  long nanoseconds = deadline->tv_nsec - now.tv_nsec;
  if (nanoseconds < 0) {
    nanoseconds += kNanosecondsPerSecond;
    --seconds;
  }
  if (seconds < 0) {
    // Already past: the wait ends at once with ETIMEDOUT.
    seconds = 0;
    nanoseconds = 0;
  }
  const time_t latest = std::numeric_limits<time_t>::max() - 1;
  timespec wallDeadline{};
  wallDeadline.tv_sec = seconds > latest - wallNow.tv_sec ? latest : wallNow.tv_sec + seconds;
  wallDeadline.tv_nsec = wallNow.tv_nsec + nanoseconds;
  if (wallDeadline.tv_nsec >= kNanosecondsPerSecond) {
    wallDeadline.tv_nsec -= kNanosecondsPerSecond;
    ++wallDeadline.tv_sec;
  }
  return pthread_cond_timedwait(condition, mutex, &wallDeadline);
}

}  // extern "C"
