// Which sanitizer the build runs under, for the few tests that a
// sanitizer's runtime cannot run as written; each says why beside its skip.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZARN_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ZARN_ADDRESS_SANITIZER)
#define ZARN_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ZARN_THREAD_SANITIZER)
#define ZARN_THREAD_SANITIZER 1
#endif
#endif
