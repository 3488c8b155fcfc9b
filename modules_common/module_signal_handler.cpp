// The module's signal handlers and the pause, continue and shutdown logic of KrModuleUniversal.
#include "module_signal_handler.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "kr_logger.h"
#include "kr_modules_common.h"
#include "kr_utils_common.h"

// ---------------------------------------------------------------------------------------------
// Signals that interrupt the memory allocator
//
// The handlers allocate (log records, command lines, the process walk). A handler that ran while
// the interrupted flow is inside malloc or free would work on a heap in the middle of a change.
// The allocator's entry points therefore count how deep the current thread is inside them; a
// handled asynchronous signal that arrives there is remembered and raised again as soon as the
// outermost allocator call returns, where the heap is consistent.
// ---------------------------------------------------------------------------------------------

namespace {

thread_local std::atomic<int> allocator_depth{0};
// One bit per remembered signal number.
std::atomic<unsigned> deferred_signals{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "flags shared with signal handlers must be lock-free");

constexpr unsigned signal_bit(int sig) { return 1U << static_cast<unsigned>(sig); }

// The asynchronous signals the handlers take; a fault (SIGSEGV) cannot wait.
constexpr int deferrable_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};

// The other one of the stop and continue pair; 0 for any other signal.
int opposite_of(int sig) {
  if (sig == SIGCONT) return SIGTSTP;
  if (sig == SIGTSTP) return SIGCONT;
  return 0;
}

// Raises the remembered signals again, each through its installed handler. They are raised while
// blocked, so that they meet later arrivals as pending signals do: a stop or continue that the
// kernel holds already came later and wins over a remembered continue or stop.
void raise_deferred_signals() {
  const int saved_errno = errno;
  sigset_t handled;
  sigset_t previous;
  sigemptyset(&handled);
  for (const int sig : deferrable_signals) sigaddset(&handled, sig);
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  const unsigned remembered = deferred_signals.exchange(0);
  sigset_t pending;
  sigpending(&pending);
  for (const int sig : deferrable_signals) {
    if ((remembered & signal_bit(sig)) == 0) continue;
    const int opposite = opposite_of(sig);
    if (opposite != 0 && sigismember(&pending, opposite)) continue;
    ::raise(sig);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
}

// Marks the current thread as being inside the allocator for the lifetime of the object.
class AllocatorCall {
 public:
  AllocatorCall() { allocator_depth.fetch_add(1, std::memory_order_relaxed); }
  ~AllocatorCall() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (allocator_depth.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        deferred_signals.load(std::memory_order_relaxed) != 0) {
      raise_deferred_signals();
    }
  }
  AllocatorCall(const AllocatorCall&) = delete;
  AllocatorCall& operator=(const AllocatorCall&) = delete;
};

// True when the signal was remembered for later because the allocator is in use. As the kernel
// does with pending signals, the last of a stop and a continue wins: each one cancels a remembered
// other one, also when it is handled at once.
bool defer_while_allocating(int sig) {
  const int opposite = opposite_of(sig);
  const unsigned cancelled = opposite == 0 ? 0U : signal_bit(opposite);
  if (allocator_depth.load(std::memory_order_relaxed) == 0) {
    deferred_signals.fetch_and(~cancelled);
    return false;
  }
  unsigned current = deferred_signals.load();
  while (!deferred_signals.compare_exchange_weak(current, (current & ~cancelled) | signal_bit(sig))) {
  }
  return true;
}

}  // namespace

// glibc's own allocator under the counting entry points.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* pointer) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;

void* malloc(std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_malloc(size);
}

void free(void* pointer) noexcept {
  const AllocatorCall call;
  __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (!power_of_two || alignment % sizeof(void*) != 0) return EINVAL;
  const int saved_errno = errno;
  void* memory = nullptr;
  {
    const AllocatorCall call;
    memory = __libc_memalign(alignment, size);
  }
  errno = saved_errno;
  if (memory == nullptr) return ENOMEM;
  *result = memory;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
  const AllocatorCall call;
  return __libc_pvalloc(size);
}
}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------------

namespace {

// A handler returns to the interrupted flow with its errno unchanged.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Blocks the given signals for its lifetime and then restores the previous mask.
class SignalBlock {
 public:
  explicit SignalBlock(std::initializer_list<int> signals) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : signals) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

  // The mask that was in force before this block.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
};

// Set by the first shutdown; the process ends inside that handler.
std::atomic<bool> shutdown_started{false};

constexpr int shutdown_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV};
// Installation order, also the order in which the defaults are given back.
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Installed like signal() does (the handler stays, SA_RESTART, the signal itself blocked while its
// handler runs), plus the further signals in `also_blocked`.
void install(int sig, void (*handler)(int), std::initializer_list<int> also_blocked) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, sig);
  for (const int other : also_blocked) sigaddset(&action.sa_mask, other);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

void restore_default(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Ends the process with the shutdown exit code. What the process wrote to its standard streams is
// flushed first; the process then ends with _exit rather than exit: exit would run the static
// destructors and exit handlers under the C library's exit lock while the interrupted flow may be
// in the middle of registering one (deadlock) or of using the objects they destroy.
[[noreturn]] void end_process() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(KrModuleSignalHandler::shutdown_exit_code);
}

// How long a shutdown waits, after the walk over the process tree, for the module's children to
// end. The walk signals only processes without children of their own: a krfd whose transfer
// child it ended still removes what it left in a store, over ssh connections that ssh's own
// time-outs bound.
constexpr time_t children_grace_seconds = 30;

// Waits until this process has no child left, reaping each that ends; false when some are still
// there after `seconds`. Only waitpid, clock_gettime and nanosleep: it runs in the shutdown handler.
bool children_ended_within(time_t seconds) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) continue;
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return errno == ECHILD;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) return false;
    const timespec interval{0, 20'000'000};
    ::nanosleep(&interval, nullptr);
  }
}

// Ends for good whatever is still running below this process: each is stopped as soon as it is
// found, so that none starts another process unseen, and then all are killed.
void kill_remaining_descendants() {
  std::vector<pid_t> stopped;
  for (bool found_more = true; found_more;) {
    found_more = false;
    for (const pid_t pid : kr_utils_common::descendant_pids(::getpid())) {
      if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
      ::kill(pid, SIGSTOP);
      stopped.push_back(pid);
      found_more = true;
    }
  }
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

template <typename Step>
void run_step(Step&& step) {
  try {
    step();
  } catch (...) {
    // A failing clean-up step does not keep the process from ending with the shutdown code.
  }
}

}  // namespace

KrShutdownSignalsHeld::KrShutdownSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

KrShutdownSignalsHeld::~KrShutdownSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::unique_ptr<KrModuleSignalHandler> KrModuleSignalHandler::init(KrModuleUniversal* module) {
  return std::make_unique<KrModuleSignalHandler>(module);
}

KrModuleSignalHandler::KrModuleSignalHandler(KrModuleUniversal* module) {
  module_ptr_.store(module);
  // A shutdown is not interrupted by another shutdown signal, nor paused.
  for (const int sig : shutdown_signals) install(sig, shutdown_handler, {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT});
  // SIGCONT waits while a stop is taken or remembered for later, so that a continue that came
  // after the stop is handled after it too; the pause lets it through while it waits. The
  // shutdown signals stay deliverable during a pause.
  install(SIGTSTP, pause_handler, {SIGCONT});
  // A stop that comes while the pause is being ended waits for that to finish; a nested pause
  // would otherwise wait for a SIGCONT that its own handler blocks.
  install(SIGCONT, continue_handler, {SIGTSTP});
  install(SIGPIPE, sigpipe_handler, {});
}

KrModuleSignalHandler::~KrModuleSignalHandler() {
  for (const int sig : handled_signals) restore_default(sig);
}

void KrModuleSignalHandler::shutdown_handler(int sig) {
  if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP && sig != SIGSEGV) return;
  // A fault cannot wait: returning would only repeat it.
  if (sig != SIGSEGV && defer_while_allocating(sig)) return;
  // A fault during the clean-up of a shutdown already under way.
  if (shutdown_started.exchange(true)) ::_exit(shutdown_exit_code);

  // Log destinations that a fault interrupted in the middle of a write are not waited for.
  const KrLogSignalHandlerScope logging_from_handler;
  KrModuleUniversal* const module = module_ptr_.load();
  // A krfd held by a pause goes on, so that it ends as a running one does, cleaning up after itself.
  if (module != nullptr && module->is_paused()) run_step([module] { module->send_signal_to_krfd(SIGCONT); });
  run_step([] { kr_utils_common::kill_childs(static_cast<int>(::getpid())); });
  // The clean-up and the exit code come only once the children have ended.
  run_step([] {
    if (children_ended_within(children_grace_seconds)) return;
    KrLogStream(KrLogLvl::Warning) << "Child processes are still running " << children_grace_seconds
                                   << " seconds after the shutdown began; terminating them" << std::endl;
    kr_utils_common::kill_childs(static_cast<int>(::getpid()));
    kill_remaining_descendants();
  });
  if (module != nullptr) run_step([module] { module->handle_shutdown_signal(); });
  run_step([] { KrLogStream(KrLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl; });
  end_process();
}

void KrModuleSignalHandler::pause_handler(int sig) {
  if (sig != SIGTSTP) return;
  const ErrnoKeeper keep_errno;
  if (defer_while_allocating(sig)) return;
  KrModuleUniversal* module = module_ptr_.load();
  if (module == nullptr) return;
  // SIGCONT is blocked by now (the handler's mask): one that comes while the pause begins is
  // handled once the module waits, so it ends this pause instead of coming before it.
  module->paused_ = true;
  module->send_signal_to_krfd(SIGTSTP);
  module->set_to_pause();
}

void KrModuleSignalHandler::continue_handler(int sig) {
  if (sig != SIGCONT) return;
  const ErrnoKeeper keep_errno;
  if (defer_while_allocating(sig)) return;
  KrModuleUniversal* module = module_ptr_.load();
  if (module == nullptr) return;
  module->continue_working();
  module->send_signal_to_krfd(SIGCONT);
}

void KrModuleSignalHandler::sigpipe_handler(int) {}

// ---------------------------------------------------------------------------------------------
// KrModuleUniversal: pause, continue and shutdown
// ---------------------------------------------------------------------------------------------

void KrModuleUniversal::send_signal_to_krfd(int sig) {
  // Read once: the krfd runner forgets the process id (0) when krfd has ended.
  const pid_t pid = *static_cast<volatile pid_t*>(&krfd_pid_);
  if (pid > 0) kr_utils_common::send_signal(pid, sig);
}

void KrModuleUniversal::set_to_pause() {
  // SIGCONT is let through only while waiting, so that it cannot come between setting the flag and
  // the first look at it.
  const SignalBlock hold_continue({SIGCONT});
  paused_ = true;
  KrLogStream(KrLogLvl::Info) << "Module pid: " << ::getpid() << " put on pause" << std::endl;
  sigset_t waiting_mask = hold_continue.previous();
  sigdelset(&waiting_mask, SIGCONT);
  while (is_paused()) {
    // One second at a time; a handled SIGCONT ends the wait at once.
    const timespec one_second{1, 0};
    ::ppoll(nullptr, 0, &one_second, &waiting_mask);
  }
}

bool KrModuleUniversal::is_paused() { return paused_.load(); }

void KrModuleUniversal::continue_working() {
  KrLogStream(KrLogLvl::Info) << "Module pid: " << ::getpid() << " continue working" << std::endl;
  paused_ = false;
}

bool KrModuleUniversal::release_resource_once() {
  if (!backup_prepared_.load() || backup_released_.exchange(true)) return true;
  return release_resource_after_backup();
}

void KrModuleUniversal::mark_backup_prepared() { backup_prepared_ = true; }

void KrModuleUniversal::handle_shutdown_signal() {
  shutdown_requested_ = true;
  switch (options_.operation) {
    case KrModuleOperations::backup:
    case KrModuleOperations::backup_list:
    case KrModuleOperations::create_replica:
      // The module's export goes first: nothing of this run writes into it any more.
      remove_module_work_directory();
      // The task secret and the other copies a remote backup put on the remote host.
      cleanup_remote_host_at_shutdown();
      release_resource_once();
      // An unfinished backup leaves no snapshot directory behind; a finished one removed it already.
      if (snapshot_directory_made_) remove_snapshot_directory();
      break;
    case KrModuleOperations::restore: {
      // Only a restore directory that this task made goes; before it is defined the option still
      // names the client's own work directory, which is never removed.
      if (!remove_tmp_directory_ || !restore_directory_owned_) {
        remove_reference_snapshot_directory();
        break;
      }
      const std::string& directory = options_.tmp_operation_directory;
      KrLogStream(KrLogLvl::Info) << "Remove temporary operation directory: " << directory << std::endl;
      boost::system::error_code error;
      boost::filesystem::remove_all(directory, error);
      if (error) {
        KrLogStream(KrLogLvl::Error) << "virtual void KrModuleUniversal::handle_shutdown_signal()"
                                     << ": boost::filesystem: " << error.message() << ": " << directory
                                     << std::endl;
      }
      break;
    }
    case KrModuleOperations::apply_replica:
      remove_reference_snapshot_directory();
      break;
    default:
      break;
  }
  // OS snapshots outlive the process: whatever this run took goes now.
  if (os_snapshot_pending_.snapshot) {
    if (os_snapshot_pending_.mounted) {
      umount_OS_snapshot_multiple(os_snapshot_pending_.mount_path);
      // The directory made for a mount that had not happened yet goes as well; it is empty.
      boost::system::error_code ignored;
      boost::filesystem::remove(os_snapshot_pending_.mount_path, ignored);
    }
    os_snapshot_pending_.snapshot->remove(os_snapshot_pending_.block_device);
  }
  remove_all_OS_snapshots();
}
