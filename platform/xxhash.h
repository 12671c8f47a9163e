// XXH3 through the entry points that choose the widest vector unit at run time where the
// library has them (Debian's libxxhash exports them on x86-64): the same digests, about twice
// as fast on large buffers as the generic entry points. Include this instead of <xxhash.h>.
#pragma once

#include <xxhash.h>

#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif
