// Marks for ThreadSanitizer of the hand-overs GStreamer makes through
// GLib's locks and reference counts, futexes and atomics in libraries built
// without the tool, which it cannot see: GLOAM_TAKE_OVER(p) where a thread
// takes over what p names, GLOAM_HAND_ON(p) where it hands it on. A real
// overlap of two threads is still caught; without the tool they are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define GLOAM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GLOAM_UNDER_TSAN 1
#endif
#endif

#ifdef GLOAM_UNDER_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define GLOAM_TAKE_OVER(p) __tsan_acquire(p)
#define GLOAM_HAND_ON(p) __tsan_release(p)
#else
#define GLOAM_TAKE_OVER(p) ((void)(p))
#define GLOAM_HAND_ON(p) ((void)(p))
#endif
