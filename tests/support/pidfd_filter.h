// A seccomp filter that forbids pidfd_open and pidfd_send_signal, answering a chosen error
// number, as an older kernel (ENOSYS) or a container's seccomp profile (ENOSYS or EPERM) does. It
// applies to the calling process and to every program it starts afterwards; it cannot be lifted.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace kr_pidfd_filter {

#if defined(__x86_64__)
inline constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture constant for this machine"
#endif

// Installs the filter; false (errno set) when the kernel refused it.
inline bool forbid_pidfd_calls(int error) {
  const std::uint32_t refusal = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, refusal),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// True when the filter is in force: both calls fail with `error`.
inline bool pidfd_calls_fail_with(int error) {
  errno = 0;
  const bool open_refused = ::syscall(SYS_pidfd_open, ::getpid(), 0U) == -1 && errno == error;
  errno = 0;
  const bool send_refused = ::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0U) == -1 && errno == error;
  return open_refused && send_refused;
}

}  // namespace kr_pidfd_filter
