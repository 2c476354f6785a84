#pragma once
// Clang's thread-safety annotations: the member or global a mutex guards,
// written where it is declared, and what a function needs held, so clang's
// -Wthread-safety can check them (the lock check among the tests). g++, which
// builds this project, sees nothing. The mutex types they name are
// util::Mutex and util::SharedMutex (util/mutex.hpp).
#if defined(__clang__)
#define THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_(x)
#endif

#define GUARDED_BY(mutex) THREAD_ANNOTATION_(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) THREAD_ANNOTATION_(pt_guarded_by(mutex))
#define CAPABILITY(name) THREAD_ANNOTATION_(capability(name))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_(scoped_lockable)
#define ACQUIRE(...) THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_(no_thread_safety_analysis)
