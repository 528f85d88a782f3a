# Whole-system tests of the processor-entry side: FPU set-up on processors
# with and without XSAVE, its command-line switches, on both machine types.

foreach(machine pc q35)
  korva_system_test(fpu.fxsave_only_${machine} --cpu qemu64 --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect "^x86/fpu: x87 FPU will use FXSAVE$"
    --forbid "Supporting XSAVE" --forbid "FDIV bug")
  korva_system_test(fpu.xsave_${machine} --cpu max --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect "^x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'$"
    --expect "^x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'$"
    --expect "^x86/fpu: Supporting XSAVE feature 0x200: 'Protection Keys User registers'$"
    --expect "^x86/fpu: xstate_offset\\[2\\]:  576, xstate_sizes\\[2\\]:  256$"
    --expect "^x86/fpu: Enabled xstate features 0x[0-9a-f]+, context size is [0-9]+ bytes, using '(standard|compacted)' format\\.$")
endforeach()

korva_system_test(fpu.noxsave --cpu max --append "earlyprintk=serial noxsave"
  --expect "^x86/fpu: x87 FPU will use FXSAVE$" --forbid "Supporting XSAVE")

# "avx" (4*32+28) cleared: no AVX component. Numbers of 608 and above are
# skipped, and the list goes on after them.
korva_system_test(fpu.clearcpuid --cpu max --append "earlyprintk=serial clearcpuid=700,156"
  --expect "^Clearing CPUID bits: avx$"
  --expect "^x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'$"
  --forbid "'AVX registers'")

# Deliberate faults from the test image ("entry_crash=" exists there only);
# one short suite runs so that the image ends normally after a warning.
function(korva_entry_crash_test name)
  add_test(NAME system.${name} COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 120 ${ARGN})
  set_tests_properties(system.${name} PROPERTIES LABELS system TIMEOUT 200)
endfunction()

korva_entry_crash_test(traps.warn_continues --append "earlyprintk=serial entry_crash=warn ktest=entry_crash"
  --expect "^------------\\[ cut here \\]------------$"
  --expect "^entry_crash: deliberate warning$"
  --expect "^WARNING: CPU: 0 PID: [0-9]+ at arch/x86/kernel/tests/crash_ktest.cpp:[0-9]+"
  --expect "^Call Trace:$"
  --expect "^entry_crash: continued after the warning$"
  --expect "^KTEST: done$")

korva_entry_crash_test(traps.bug_oops --exit-code 3 --append "earlyprintk=serial panic=-1 entry_crash=bug ktest=entry_crash"
  --expect "^kernel BUG at arch/x86/kernel/tests/crash_ktest.cpp:[0-9]+!$"
  --expect "^invalid opcode: 0000 \\[#1\\] PREEMPT SMP NOPTI$"
  --expect "^RIP: 0010:"
  --expect "^Code: ([0-9a-f]{2} ){42}<0f> 0b"
  --expect "^Call Trace:$"
  --expect "^Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b$"
  --forbid "continued")

korva_entry_crash_test(traps.stack_overflow --exit-code 3 --append "earlyprintk=serial panic=-1 entry_crash=overflow ktest=entry_crash"
  --expect "^BUG: stack guard page was hit at 0x?[0-9a-f]+ \\(stack is 0x?[0-9a-f]+\\.\\.0x?[0-9a-f]+\\)$"
  --expect "^kernel stack overflow \\(double-fault\\): 0000 \\[#1\\] PREEMPT SMP NOPTI$"
  --expect "^Kernel panic - not syncing: ")

# Page-table isolation forced on (QEMU's processors are not affected, so
# only "pti=on" turns it on): the entry suites run with ring 3 on the user
# half of the top-level table, interrupts, faults and machine checks come in
# from both halves, and the processor suite brings up the other processors'
# trampolines. An oops names the mode.
foreach(suite pti cpu_entry_area user_entry compat_entry user_segments vsyscall umip idt mce_exception fpu_switch bugtrap)
  add_test(NAME ktest.${suite}.pti
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3
            --append "earlyprintk=serial pti=on ktest=${suite}"
            --expect "^Kernel/User page tables isolation: force enabled on command line\\.$"
            --expect "^Kernel/User page tables isolation: enabled$")
  set_tests_properties(ktest.${suite}.pti PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
# Without no-execute, bit 63 is reserved in every entry the isolation code
# and the entry areas write.
add_test(NAME ktest.pti.no_nx
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --cpu "max,-nx"
          --append "earlyprintk=serial pti=on ktest=pti,cpu_entry_area,user_entry,user_segments")
set_tests_properties(ktest.pti.no_nx PROPERTIES LABELS kernel TIMEOUT 400)
add_test(NAME ktest.smp.pti_smp4
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
          --append "earlyprintk=serial pti=on ktest=smp,pti,user_entry,cross_call")
set_tests_properties(ktest.smp.pti_smp4 PROPERTIES LABELS kernel TIMEOUT 400)
# "pti=off" and "nopti" on a processor without the weakness say nothing.
foreach(opt pti=off nopti pti=auto)
  string(REPLACE "=" "_" tag ${opt})
  add_test(NAME ktest.pti.${tag}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3
            --append "earlyprintk=serial ${opt} ktest=pti,user_entry"
            --forbid "page tables isolation")
  set_tests_properties(ktest.pti.${tag} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
korva_entry_crash_test(traps.bug_oops_pti --exit-code 3
  --append "earlyprintk=serial panic=-1 pti=on entry_crash=bug ktest=entry_crash"
  --expect "^invalid opcode: 0000 \\[#1\\] PREEMPT SMP PTI$")
