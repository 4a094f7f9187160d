// Clang's thread-safety attributes: which lock guards a field, which lock a
// function needs or takes. clang checks them at compile time with
// -Wthread-safety (the fuzz build makes that an error); other compilers see
// nothing. Only locks whose type is a capability are checked: support::Mutex
// and support::SharedMutex (support/mutex.h), not the standard library's.
//
// gRPC's headers bring abseil's older set, which defines GUARDED_BY,
// PT_GUARDED_BY and NO_THREAD_SAFETY_ANALYSIS with the same meaning; where
// they came first, theirs stay.
#pragma once

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) VT_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)

// A field read only with the lock held (shared will do) and written only
// with it held exclusively.
#ifndef GUARDED_BY
#define GUARDED_BY(lock) VT_THREAD_ANNOTATION(guarded_by(lock))
#endif
// A pointer whose target, not the pointer itself, is so guarded.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(lock) VT_THREAD_ANNOTATION(pt_guarded_by(lock))
#endif

// The caller holds the locks, exclusively or at least shared.
#define REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or lets go of the locks (of the object itself when
// none is named).
#define ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function returns the lock named.
#define RETURN_CAPABILITY(lock) VT_THREAD_ANNOTATION(lock_returned(lock))

// Leaves the function out of the check; say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
