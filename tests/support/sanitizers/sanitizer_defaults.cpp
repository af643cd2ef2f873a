// Linked into every program of a sanitizer build (QUOR_SANITIZE): the program as the tests
// and the soak start it, lw-runner, the test binary and the fuzz targets. The programs the
// tests start get a fixed environment, so the options live here; *_OPTIONS in the
// environment still override them.

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:"
         "strict_init_order=1:check_initialization_order=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Leaks we cannot mend: memory third-party libraries allocate once and keep for the
// process's life. A leak in our own code is never listed here.
const char* __lsan_default_suppressions() {
  return
      // libdbus keeps the message buffer of Qt's session-bus connection (tray, portal
      // queries) until the process ends; Qt never closes the shared connection.
      "leak:libdbus-1.so\n"
      // fontconfig's configuration and cache, loaded once for Qt's first font and kept for
      // the process's life (FcFini is never called by Qt).
      "leak:libfontconfig.so\n";
}

const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

// Races the sanitizer cannot see through: uninstrumented libraries whose threads hand each
// other memory through their own atomics. Never a race in our own code.
const char* __tsan_default_suppressions() {
  return
      // libpulse's threaded main loop allocates a mutex on its own thread and publishes it
      // with atomics the sanitizer does not see; the first lock from our thread then looks
      // like a race with the allocation.
      "race:pa_mutex_lock\n"
      "race:pa_mutex_unlock\n";
}

}  // extern "C"
