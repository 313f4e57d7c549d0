// Clang's thread-safety annotations: a lock contract written beside the
// data and functions it guards, checked at compile time by
// -Wthread-safety (the clang tree builds with it as an error). Other
// compilers see nothing. GUARDED_BY(lock) on data: only touched while
// `lock` is held; REQUIRES(lock) on a function: its callers hold `lock`;
// ACQUIRE/RELEASE on the functions that take and give it back;
// SCOPED_CAPABILITY on an RAII holder.
#ifndef TARVEX_LIB_THREAD_ANNOTATIONS_H_
#define TARVEX_LIB_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define TARVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TARVEX_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TARVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TARVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TARVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVEX_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TARVEX_LIB_THREAD_ANNOTATIONS_H_
