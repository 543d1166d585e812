// Console messages: to the host's log and stderr, and to a ring for tests.
#pragma once

#define CE_CONT 0
#define CE_NOTE 1
#define CE_WARN 2
#define CE_PANIC 3
#define CE_IGNORE 4

// CE_PANIC aborts after logging.  Callable from any context.
void cmn_err(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
