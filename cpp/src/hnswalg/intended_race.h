// IntendedRaceWrites: a scope whose writes race on purpose with readers on other threads.
//
// An update rewrites an element's vector in place while other threads may be measuring
// distances to it; a torn read only steers their search, which the graph tolerates (see
// GraphCore::overwriteVector). Under ThreadSanitizer the scope tells the detector to leave its
// writes out, so that such a race is not reported whether or not the detector can still
// recover the writer's stack; in every other build it is empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QUIVER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUIVER_THREAD_SANITIZER 1
#endif
#endif

#ifdef QUIVER_THREAD_SANITIZER
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace quiver {

class IntendedRaceWrites {
 public:
#ifdef QUIVER_THREAD_SANITIZER
  IntendedRaceWrites() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
  ~IntendedRaceWrites() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
#else
  IntendedRaceWrites() = default;
#endif
  IntendedRaceWrites(const IntendedRaceWrites&) = delete;
  IntendedRaceWrites& operator=(const IntendedRaceWrites&) = delete;
};

}  // namespace quiver
