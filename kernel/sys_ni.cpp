// Entry names of calls this build leaves out: each resolves to the refusal
// behind the unassigned table slots (sys_ni_syscall), so any reference to
// one reaches the same -ENOSYS. Weak: a subsystem that builds the call
// provides the entry.
#include <asm/ptrace.h>
#include <korva/errno.h>

extern "C" long ni_syscall_entry(const pt_regs *) { return -ENOSYS; }

#define COND_X64(name) \
	extern "C" long __x64_sys_##name(const pt_regs *) __attribute__((weak, alias("ni_syscall_entry")));
#define COND_IA32(name) \
	extern "C" long __ia32_sys_##name(const pt_regs *) __attribute__((weak, alias("ni_syscall_entry")));
#define COND_COMPAT(name) \
	extern "C" long __ia32_compat_sys_##name(const pt_regs *) __attribute__((weak, alias("ni_syscall_entry")));
#define COND_X32(name) \
	extern "C" long __x32_compat_sys_##name(const pt_regs *) __attribute__((weak, alias("ni_syscall_entry")));
#define COND_SYSCALL(name) COND_X64(name) COND_IA32(name)

// The old 16-bit ID calls.
COND_SYSCALL(chown16) COND_SYSCALL(fchown16) COND_SYSCALL(lchown16) COND_SYSCALL(getuid16)
COND_SYSCALL(geteuid16) COND_SYSCALL(getgid16) COND_SYSCALL(getegid16) COND_SYSCALL(getgroups16)
COND_SYSCALL(setgroups16) COND_SYSCALL(getresuid16) COND_SYSCALL(getresgid16) COND_SYSCALL(setresuid16)
COND_SYSCALL(setresgid16) COND_SYSCALL(setreuid16) COND_SYSCALL(setregid16) COND_SYSCALL(setuid16)
COND_SYSCALL(setgid16) COND_SYSCALL(setfsuid16) COND_SYSCALL(setfsgid16)

// Features this build leaves out.
COND_SYSCALL(ipc) COND_COMPAT(ipc) COND_SYSCALL(kcmp) COND_SYSCALL(kexec_file_load)
COND_SYSCALL(process_vm_readv) COND_SYSCALL(process_vm_writev) COND_COMPAT(process_vm_readv)
COND_COMPAT(process_vm_writev) COND_SYSCALL(userfaultfd) COND_SYSCALL(vm86) COND_SYSCALL(vm86old)
COND_SYSCALL(pciconfig_read) COND_SYSCALL(pciconfig_write) COND_SYSCALL(pciconfig_iobase)

// Calls of other processor families.
COND_SYSCALL(rtas) COND_SYSCALL(s390_pci_mmio_read) COND_SYSCALL(s390_pci_mmio_write) COND_COMPAT(s390_ipc)
COND_SYSCALL(spu_create) COND_SYSCALL(spu_run) COND_SYSCALL(subpage_prot)

// The x32 ABI is not offered.
COND_X32(epoll_pwait) COND_X32(fanotify_mark) COND_X32(futex) COND_X32(get_mempolicy) COND_X32(get_robust_list)
COND_X32(getsockopt) COND_X32(io_getevents) COND_X32(io_pgetevents) COND_X32(io_setup) COND_X32(io_submit)
COND_X32(ipc) COND_X32(kexec_load) COND_X32(keyctl) COND_X32(lookup_dcookie) COND_X32(mbind)
COND_X32(migrate_pages) COND_X32(move_pages) COND_X32(mq_getsetattr) COND_X32(mq_notify) COND_X32(mq_open)
COND_X32(mq_timedreceive) COND_X32(mq_timedsend) COND_X32(msgctl) COND_X32(msgrcv) COND_X32(msgsnd)
COND_X32(open_by_handle_at) COND_X32(process_vm_readv) COND_X32(process_vm_writev) COND_X32(quotactl32)
COND_X32(recv) COND_X32(recvfrom) COND_X32(recvmmsg) COND_X32(recvmsg) COND_X32(s390_ipc) COND_X32(semctl)
COND_X32(semtimedop) COND_X32(sendmmsg) COND_X32(sendmsg) COND_X32(set_mempolicy) COND_X32(set_robust_list)
COND_X32(setsockopt) COND_X32(shmat) COND_X32(shmctl) COND_X32(signalfd) COND_X32(signalfd4) COND_X32(socketcall)
COND_X32(sysctl) COND_X32(timerfd_gettime) COND_X32(timerfd_settime)
