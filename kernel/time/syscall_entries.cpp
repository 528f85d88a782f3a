// The time calls' entries in the system-call tables.
#include <korva/syscall_wrapper.h>
#include <korva/time_user.h>

SYSCALL_WRAPPER_64(time, __x64_sys_time)
SYSCALL_WRAPPER_64(gettimeofday, __x64_sys_gettimeofday)
SYSCALL_WRAPPER_64(settimeofday, __x64_sys_settimeofday)
SYSCALL_WRAPPER_64(adjtimex, __x64_sys_adjtimex)
SYSCALL_WRAPPER_64(nanosleep, __x64_sys_nanosleep)

COMPAT_SYSCALL_WRAPPER_IA32(time, __ia32_compat_sys_time)
COMPAT_SYSCALL_WRAPPER_IA32(stime, __ia32_compat_sys_stime)
COMPAT_SYSCALL_WRAPPER_IA32(gettimeofday, __ia32_compat_sys_gettimeofday)
COMPAT_SYSCALL_WRAPPER_IA32(settimeofday, __ia32_compat_sys_settimeofday)
COMPAT_SYSCALL_WRAPPER_IA32(adjtimex, __ia32_compat_sys_adjtimex)
COMPAT_SYSCALL_WRAPPER_IA32(nanosleep, __ia32_compat_sys_nanosleep)
