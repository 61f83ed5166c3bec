// Clang's thread-safety attributes under short names. With clang and
// -Wthread-safety the compiler checks that a field marked GUARDED_BY is
// touched only with its lock held, that a function marked REQUIRES is called
// only with the lock held, and that one marked EXCLUDES is not. Other
// compilers see empty macros.
//
// The analysis follows one function at a time and knows only the locks taken
// through annotated types (platform/Mutex.h); a std::lock_guard on a
// std::mutex is invisible to it.
#pragma once

#if defined(__clang__)
#define QUORVEX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QUORVEX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QUORVEX_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QUORVEX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QUORVEX_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QUORVEX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUORVEX_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEX_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUORVEX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEX_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORVEX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEX_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEX_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUORVEX_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVEX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUORVEX_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) QUORVEX_THREAD_ATTRIBUTE(lock_returned(x))
// For the rare function whose locking the analysis cannot follow (a lock
// chosen at run time, a lock handed between functions); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUORVEX_THREAD_ATTRIBUTE(no_thread_safety_analysis)
