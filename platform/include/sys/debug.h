// Three strengths of consistency check:
//   ASSERT(x)   debug builds only
//   VERIFY(x)   always; panics on failure
//   WARN_ONCE(x, msg)  always; logs a console warning the first time only
#pragma once

// Never returns: logs through cmn_err(CE_PANIC) and aborts.
[[noreturn]] void kr_assfail(const char *expr, const char *file, int line);
void kr_warn_once(const char *msg, const char *file, int line);

#define VERIFY(x) ((x) ? (void)0 : kr_assfail(#x, __FILE__, __LINE__))
#ifdef NDEBUG
#define ASSERT(x) ((void)0)
#else
#define ASSERT(x) VERIFY(x)
#endif
#define WARN_ONCE(x, msg)                                                        \
    do {                                                                         \
        static bool kr_warned_ = false;                                          \
        if (!(x) && !__atomic_exchange_n(&kr_warned_, true, __ATOMIC_RELAXED)) { \
            kr_warn_once((msg), __FILE__, __LINE__);                             \
        }                                                                        \
    } while (0)
