#include "Containment/CloneIntoGroup.h"

#include <linux/sched.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace qv::runner {

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(QV_SANITIZED_BUILD)
#define QV_CLONE_INTO_GROUP 1
#endif

bool CanCloneIntoGroup() {
#ifdef QV_CLONE_INTO_GROUP
  return true;
#else
  return false;
#endif
}

#ifdef QV_CLONE_INTO_GROUP
namespace {

// The raw system call: the child starts on the new stack right after the
// syscall instruction, so it cannot return into this function's caller.
// It calls child(argument) at once, and exits should that ever return.
long Clone3(clone_args* args, void (*child)(void*), void* argument) {
  long result = SYS_clone3;
  register void (*entry)(void*) asm("r12") = child;
  register void* passed asm("r13") = argument;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"  // the child's first frame
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %[exit], %%eax\n\t"
      "mov $127, %%edi\n\t"
      "syscall\n\t"
      "1:\n\t"
      : "+a"(result)
      : "D"(args), "S"(sizeof *args), "r"(entry), "r"(passed), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}

}  // namespace
#endif

pid_t CloneIntoGroup(int groupDir, int& pidfd, void (*child)(void*), void* argument, void* stack,
                     std::size_t stackBytes) {
  pidfd = -1;
#ifdef QV_CLONE_INTO_GROUP
  clone_args args;
  std::memset(&args, 0, sizeof args);
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_INTO_CGROUP | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uintptr_t>(stack);
  args.stack_size = stackBytes;
  args.cgroup = static_cast<std::uint64_t>(groupDir);
  return static_cast<pid_t>(Clone3(&args, child, argument));
#else
  (void)groupDir;
  (void)pidfd;
  (void)child;
  (void)argument;
  (void)stack;
  (void)stackBytes;
  return -ENOSYS;
#endif
}

}  // namespace qv::runner
