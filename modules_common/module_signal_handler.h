// Signal handling of a module program. The backup client stops a module for good with SIGINT or
// SIGTERM, pauses it with SIGTSTP and lets it go on with SIGCONT; SIGHUP (the terminal that
// started the program was closed) stops it as SIGTERM does. An instance of
// KrModuleSignalHandler ties the installed handlers to its lifetime: the constructor installs
// them, the destructor gives the seven signals their default handling back.
//
// The handlers run on the module's one thread, wherever they interrupt it:
// - shutdown (SIGINT, SIGTERM, SIGHUP, SIGSEGV): terminates every descendant process, waits until
//   the module's children have ended (what still runs after a bounded time is killed), lets the
//   module clean up
//   (handle_shutdown_signal: the module's own work outside the process, such as the objects it
//   made in Docker, is undone there), logs "Module was terminated. PID: " and ends the process
//   with shutdown_exit_code; the module object is not destroyed;
// - pause (SIGTSTP): forwards the signal to a running krfd and holds the module's work inside
//   the handler until SIGCONT;
// - continue (SIGCONT): ends the pause and forwards the signal to a running krfd;
// - SIGPIPE: caught and ignored, so a write to a closed pipe fails instead of ending the process
//   while programs started later still begin with the default disposition.
//
// A handled asynchronous signal that arrives while the interrupted flow is inside the memory
// allocator is handled as soon as the allocator returns (the handlers allocate and log).
#pragma once

#include <atomic>
#include <memory>

#include <signal.h>

class KrModuleUniversal;

// Holds the shutdown signals back for its lifetime: state that the shutdown clean-up reads is
// changed inside such a scope, and a signal that came meanwhile is handled when it ends.
class KrShutdownSignalsHeld {
 public:
  KrShutdownSignalsHeld();
  ~KrShutdownSignalsHeld();
  KrShutdownSignalsHeld(const KrShutdownSignalsHeld&) = delete;
  KrShutdownSignalsHeld& operator=(const KrShutdownSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

class KrModuleSignalHandler {
 public:
  static constexpr int shutdown_exit_code = 17;

  // A new handler object for `module`; the handlers are installed when it returns.
  static std::unique_ptr<KrModuleSignalHandler> init(KrModuleUniversal* module);

  explicit KrModuleSignalHandler(KrModuleUniversal* module);
  ~KrModuleSignalHandler();
  KrModuleSignalHandler(const KrModuleSignalHandler&) = delete;
  KrModuleSignalHandler& operator=(const KrModuleSignalHandler&) = delete;

  static void shutdown_handler(int sig);
  static void pause_handler(int sig);
  static void continue_handler(int sig);
  static void sigpipe_handler(int sig);

 private:
  // The module whose state the handlers use; kept when the handler object goes.
  static inline std::atomic<KrModuleUniversal*> module_ptr_{nullptr};
};
