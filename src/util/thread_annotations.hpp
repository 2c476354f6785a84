#pragma once
// Clang's thread-safety annotations: the member or global a mutex guards,
// written where it is declared so clang's -Wthread-safety can check it. Other
// compilers (g++ builds this project) see nothing.
#if defined(__clang__)
#define GUARDED_BY(mutex) __attribute__((guarded_by(mutex)))
#define PT_GUARDED_BY(mutex) __attribute__((pt_guarded_by(mutex)))
#else
#define GUARDED_BY(mutex)
#define PT_GUARDED_BY(mutex)
#endif
