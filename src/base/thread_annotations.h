// Lock annotations checked by clang's -Wthread-safety (the clang builds turn it on; other
// compilers ignore them). A member marked GUARDED_BY(mu_) may only be touched with mu_ held, a
// function marked REQUIRES(mu_) only called with it held, EXCLUDES(mu_) only without it.
// Capabilities are sv::Mutex (base/mutex.h) and the scoped locks over it.
#pragma once

#if defined(__clang__)
#define SV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) SV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SV_THREAD_ANNOTATION(no_thread_safety_analysis)
