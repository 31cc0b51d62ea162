// Linked into the binary only in the race detector build (ZELKO_TSAN).
//
// The detector ends a process that starts a thread after a fork it took for
// a fork of a threaded process. zelko starts each command's shell with a
// vfork-style clone that shares its memory until the exec, and the detector
// then takes zelko itself for such a child: the next thread it starts (the
// timer of a reply sent at a stop) ends it with status 66. No child of
// zelko's ever starts a thread (the guard and the shell before its exec run
// single-threaded code only), so that check is off here; every race check
// stays on.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

