# In-kernel suites and whole-system tests, booted in QEMU.

set(QEMU_RUN ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qemu-run)
set(TEST_IMAGE ${CMAKE_BINARY_DIR}/vmkorva-test-boot)
set(PROD_IMAGE ${CMAKE_BINARY_DIR}/vmkorva-boot)

# One boot of the test image running the suites and options given.
function(korva_ktest name)
  add_test(NAME ktest.${name}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 ${ARGN})
  set_tests_properties(ktest.${name} PROPERTIES LABELS kernel TIMEOUT 400)
endfunction()

# One ctest test per in-kernel suite; suites are found in the test sources.
set(KTEST_SUITES)
foreach(test ${PORTABLE_TESTS} ${KERNEL_ONLY_TESTS})
  file(STRINGS ${test} lines REGEX "^KTEST\\([a-z0-9_]+,")
  foreach(line ${lines})
    string(REGEX REPLACE "^KTEST\\(([a-z0-9_]+),.*" "\\1" suite "${line}")
    list(APPEND KTEST_SUITES ${suite})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES KTEST_SUITES)
# Suites that wait for QEMU's monitor run only from the tests that drive it.
list(FILTER KTEST_SUITES EXCLUDE REGEX "^monitor_")
# Suites that measure shares of guest time run only under counted instructions.
# (A loaded host makes the guest's clock jump by whole host time slices.)
foreach(suite sched_bandwidth sched_dl_timer sched_hrtick)
  list(REMOVE_ITEM KTEST_SUITES ${suite})
  add_test(NAME ktest.${suite}.icount
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --icount --timeout 300 --serial-ports 3
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.icount PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
# Suites known to fail, kept out of every run until they are mended.
set(KTEST_BROKEN_SUITES)
foreach(suite ${KTEST_SUITES})
  add_test(NAME ktest.${suite}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite} PROPERTIES LABELS kernel TIMEOUT 400)
  if(suite IN_LIST KTEST_BROKEN_SUITES)
    set_tests_properties(ktest.${suite} PROPERTIES DISABLED TRUE)
  endif()
endforeach()
# Suites that need a boot of their own.
set(KTEST_ALONE_SUITES)
set(KTEST_WORKING_SUITES ${KTEST_SUITES})
list(REMOVE_ITEM KTEST_WORKING_SUITES ${KTEST_BROKEN_SUITES} ${KTEST_ALONE_SUITES})
string(REPLACE ";" "," KTEST_WORKING_FILTER "${KTEST_WORKING_SUITES}")

# Cache leaves against CPUID with shared caches, on Vazar and on the AMD
# legacy leaves.
korva_ktest(cacheinfo.vazar_smt --smp 4,cores=2,threads=2 --cpu max,vendor=GenuineVazar
          --append "earlyprintk=serial ktest=cacheinfo")
korva_ktest(cacheinfo.qemu64 --smp 4,sockets=2,cores=2 --cpu qemu64
          --append "earlyprintk=serial ktest=cacheinfo")

# The vsyscall page switched off.
korva_ktest(vsyscall.none
          --append "earlyprintk=serial vsyscall=none ktest=vsyscall")

# The lock suites again without the hypervisor bit: raw spinlocks then queue
# instead of using test-and-set. The torture suite runs on four processors.
foreach(suite locking locking_bh rtmutex locktorture)
  add_test(NAME ktest.${suite}.no_hypervisor
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --cpu max,-hypervisor
            --smp 4 --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.no_hypervisor PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()

# Hot-plug, cross-call, stopper, kernel-thread, workqueue, SRCU, tick,
# per-CPU allocator and LDT suites on four
# processors: the roll-back walk and the cross-calls to other processors
# run once secondary processors come up.
foreach(suite cpuhp cpuhp_cycle cpuhp_files cross_call stop_machine kthread workqueue srcu tick percpu_chunks
              percpu_counter_hotplug user_segments mtrr_smp softirq_hotplug fork_exit)
  add_test(NAME ktest.${suite}.smp4
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.smp4 PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
# SMT switching needs sibling threads; the profiler's counting cases need
# profiling switched on.
korva_ktest(cpuhp_files.smt --smp 4,sockets=1,cores=2,threads=2 --cpu max,vendor=GenuineVazar
          --append "earlyprintk=serial ktest=cpuhp_files"
          --expect "KTEST: info 2 secondary threads online")
korva_ktest(profile.enabled --smp 2 --append "earlyprintk=serial ktest=profile profile=2")
korva_ktest(devkmsg_cmdline.off --append "earlyprintk=serial ktest=devkmsg_cmdline printk.devkmsg=off")
# A hot-plug slot for a processor ACPI adds while the system runs.
korva_ktest(acpi_gsi.hotplug_slot --append "earlyprintk=serial ktest=acpi_gsi possible_cpus=2")
# The off-line/on-line cycle runs its default 25 rounds per processor here;
# a long run by hand: tools/qemu-run build/vmkorva-test-boot --ktest --smp 4
# --append "earlyprintk=serial ktest=cpuhp_cycle cpuhp_cycles=N".

# Placeholder local APIC timers: every processor's tick comes from the
# HPET's broadcast.
korva_ktest(tick_broadcast.noapictimer --smp 4
          --append "earlyprintk=serial ktest=tick_broadcast noapictimer")

# The RTC's own interrupt reaches IRQ 8 only while the HPET does not take
# over the legacy lines. The boot's test of the timer's pin waits a fixed
# number of cycles, which a loaded host can overrun and so fall back to
# another route: here the pin is taken untested and the case counts its
# ticks itself.
korva_ktest(ioapic.nohpet
          --append "earlyprintk=serial ktest=ioapic hpet=disable no_timer_check")
# Moving the RTC's interrupt between processors, without the HPET, whose
# legacy route would take IRQ 8.
korva_ktest(ioapic_move.smp4 --smp 4
          --append "earlyprintk=serial ktest=ioapic_move hpet=disable")

# HPET channels as per-CPU clock-event devices, which QEMU's HPET offers
# when asked: taken only where the local APIC timer stops in idle (qemu64
# and "max,-arat" lack ARAT), one per CPU (4 CPUs, channels 2 to 6 usable)
# or while they last (3 CPUs, channels 2 and 3); with ARAT none is taken.
foreach(cfg "smp4;pc;4;8;qemu64" "smp3_few;q35;3;5;max,-arat" "arat;pc;2;8;max")
  list(GET cfg 0 name)
  list(GET cfg 1 machine)
  list(GET cfg 2 smp)
  list(GET cfg 3 timers)
  list(GET cfg 4 cpu)
  add_test(NAME ktest.hpet_msi.${name}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --machine ${machine} --smp ${smp}
            --cpu ${cpu} --qemu=-global --qemu=hpet.msi=on --qemu=-global --qemu=hpet.timers=${timers}
            --append "earlyprintk=serial ktest=hpet_msi,hpet")
  set_tests_properties(ktest.hpet_msi.${name} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()

# irq_work queued on another processor.
korva_ktest(irq_work.smp2 --smp 2
          --append "earlyprintk=serial ktest=irq_work")

# The timer check's fall-back routes, the earlier ones forced to fail; the
# route after them is taken untested, since the real test's fixed wait can
# be overrun by a loaded host.
korva_ktest(timer_route.i8259
          --append "earlyprintk=serial ktest=timer_route ktest_timer_route_fail=1 no_timer_check hpet=disable"
          --expect "^\\.\\.MP-BIOS bug: 8254 timer not connected to IO-APIC$"
          --expect "^\\.\\.\\.trying to set up timer \\(IRQ0\\) through the 8259A \\.\\.\\.$"
          --expect "^\\.\\.\\.\\.\\. \\(found apic 0 pin 2\\) \\.\\.\\.$"
          --expect "^\\.\\.\\.\\.\\.\\.\\. works\\.$")
korva_ktest(timer_route.virtual_wire
          --append "earlyprintk=serial ktest=timer_route ktest_timer_route_fail=3 no_timer_check hpet=disable"
          --expect "^\\.\\.\\.\\.\\.\\.\\. failed\\.$"
          --expect "^\\.\\.\\.trying to set up timer as Virtual Wire IRQ\\.\\.\\.$"
          --expect "^\\.\\.\\.\\.\\. works\\.$")
korva_ktest(timer_route.extint
          --append "earlyprintk=serial ktest=timer_route ktest_timer_route_fail=7 no_timer_check hpet=disable"
          --expect "^\\.\\.\\.trying to set up timer as ExtINT IRQ\\.\\.\\.$"
          --forbid "^WARNING:"
          --expect "^\\.\\.\\.\\.\\. works\\.$")

# Full dynticks on three of four processors.
korva_ktest(tick_nohz_full.nohz_full --smp 4
          --append "earlyprintk=serial ktest=tick_nohz_full,tick nohz_full=1-3")
# A long stop_machine under a short lock-up threshold: no false reports.
korva_ktest(stop_machine_watchdog.thresh1 --smp 4
          --append "earlyprintk=serial ktest=stop_machine_watchdog watchdog_thresh=1")
# smp_call_function_any on two memory nodes of two CPUs each.
korva_ktest(cross_call.numa2 --smp 4,sockets=2,cores=2 --memory 512M
          --qemu=-object --qemu=memory-backend-ram,id=m0,size=256M
          --qemu=-numa --qemu=node,nodeid=0,cpus=0-1,memdev=m0
          --qemu=-object --qemu=memory-backend-ram,id=m1,size=256M
          --qemu=-numa --qemu=node,nodeid=1,cpus=2-3,memdev=m1
          --append "earlyprintk=serial ktest=cross_call")
# A ring-3 loop on a full-dynticks processor, tracked by the entry code.
korva_ktest(context_tracking_user.nohz_full --smp 4
          --append "earlyprintk=serial ktest=context_tracking_user nohz_full=1-3")

# RCU on four processors (multi-threaded TCG): the torture suite briefly
# (tools/rcutorture runs it for longer) and the update-side suite; the
# stall suite with a 3 s stall timeout must print the stall report.
foreach(suite rcu rcu_torture)
  add_test(NAME ktest.${suite}.smp4
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.smp4 PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
# The lock, RCU, timer and scheduler torture suites together on four
# processors, briefly (tools/torture --minutes N runs them for longer).
add_test(NAME ktest.torture.smp4
  COMMAND ${CMAKE_SOURCE_DIR}/tools/torture --seconds 3)
set_tests_properties(ktest.torture.smp4 PROPERTIES LABELS kernel TIMEOUT 400
  ENVIRONMENT KORVA_BUILD=${CMAKE_BINARY_DIR})
add_test(NAME ktest.rcu_stall.report
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
          --expect "rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:"
          --expect "Tasks blocked on level-0 rcu_node"
          --expect "rcu_stall_rdr +R .*\\n.*Call Trace:"
          --expect "rcu_stall_preempted_reader\\+0x"
          --expect "NMI backtrace for cpu 1"
          --expect "NMI backtrace for cpu 2"
          --expect "NMI backtrace for cpu 3"
          --expect "rcu: INFO: rcu_sched (self-detected stall on CPU|detected (expedited )?stalls on CPUs/tasks:)"
          --expect "rcu_stall_cpu_spinner"
          --append "earlyprintk=serial ktest=rcu_stall rcupdate.rcu_cpu_stall_timeout=3")
set_tests_properties(ktest.rcu_stall.report PROPERTIES LABELS kernel TIMEOUT 400)
# Callbacks of CPUs 1-3 offloaded to their "rcuo" threads: the offload
# suite, and the torture suite briefly on the same split.
add_test(NAME ktest.rcu_nocb.smp4
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
          --expect "rcu: \tOffload RCU callbacks from CPUs: 1-3."
          --append "earlyprintk=serial ktest=rcu_nocb rcu_nocbs=1-3")
add_test(NAME ktest.rcu_torture.nocb
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
          --append "earlyprintk=serial ktest=rcu_torture rcu_nocbs=1-3")
set_tests_properties(ktest.rcu_nocb.smp4 ktest.rcu_torture.nocb PROPERTIES LABELS kernel TIMEOUT 400)
# Unbound workqueues on two memory nodes of two CPUs each.
korva_ktest(workqueue_numa.numa2 --smp 4,sockets=2,cores=2 --memory 512M
          --qemu=-object --qemu=memory-backend-ram,id=m0,size=256M
          --qemu=-numa --qemu=node,nodeid=0,cpus=0-1,memdev=m0
          --qemu=-object --qemu=memory-backend-ram,id=m1,size=256M
          --qemu=-numa --qemu=node,nodeid=1,cpus=2-3,memdev=m1
          --append "earlyprintk=serial ktest=workqueue_numa")

# The processor suite on several processors of both machines (multi-threaded
# TCG), and on the production options for the idle routine.
foreach(cfg pc:4 q35:8 pc:8,sockets=2,cores=2,threads=2)
  string(REPLACE ":" ";" parts ${cfg})
  list(GET parts 0 machine)
  list(GET parts 1 smp)
  string(REGEX REPLACE "[^0-9a-z]+" "_" tag "${machine}_${smp}")
  add_test(NAME ktest.smp.${tag}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --machine ${machine}
            --smp ${smp} --append "earlyprintk=serial ktest=smp")
  set_tests_properties(ktest.smp.${tag} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()

# Local APICs above 8 CPUs (physical destinations: the flat logical bit of
# CPU 8 and up does not exist) and below (flat), on both machines and on
# CPU models with and without x2APIC; and the APIC boot options.
foreach(cfg pc:12:qemu64 q35:12:max,-x2apic pc:16:max q35:16:qemu64 pc:4:max)
  string(REPLACE ":" ";" parts ${cfg})
  list(GET parts 0 machine)
  list(GET parts 1 smp)
  list(GET parts 2 model)
  string(REGEX REPLACE "[^0-9a-z]+" "_" tag "${machine}_${smp}_${model}")
  if(smp GREATER 8)
    set(route --expect "^Switched APIC routing to physical flat\\.$"
              --expect "KTEST: info APIC driver physical flat, ${smp} CPUs online")
  else()
    set(route --forbid "Switched APIC routing" --expect "KTEST: info APIC driver flat, ${smp} CPUs online")
  endif()
  add_test(NAME ktest.lapic_smp.${tag}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --machine ${machine}
            --smp ${smp} --cpu ${model} --append "earlyprintk=serial ktest=lapic_smp" ${route})
  set_tests_properties(ktest.lapic_smp.${tag} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
function(korva_lapic_option_test name options)
  add_test(NAME ktest.lapic_smp.${name}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
            --append "earlyprintk=serial ktest=lapic_smp ${options}" ${ARGN})
  set_tests_properties(ktest.lapic_smp.${name} PROPERTIES LABELS kernel TIMEOUT 400)
endfunction()
korva_lapic_option_test(nox2apic "nox2apic" --expect "KTEST: info x2APIC state disabled, xAPIC mode")
korva_lapic_option_test(notscdeadline "lapic=notscdeadline" --expect "KTEST: info TSC deadline timer off")
korva_lapic_option_test(extnmi_all "apic_extnmi=all")
korva_lapic_option_test(extnmi_none "apic_extnmi=none")
korva_lapic_option_test(extnmi_bad "apic_extnmi=some"
  --expect "^Unknown external NMI delivery mode `some' ignored$")
korva_lapic_option_test(disable_cpu_apicid "disable_cpu_apicid=2"
  --expect "^APIC: Disabling requested cpu\\. Processor 2/0x2 ignored\\.$"
  --expect "KTEST: info APIC driver flat, 3 CPUs online")


# Restart, halt and power-off through their real paths, with the other
# processors running: power-off and the resets end QEMU by themselves
# (-no-reboot turns a reset into an exit); halt leaves the machine stopped.
function(korva_reboot_test name)
  add_test(NAME ktest.reboot_end.${name}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 60 --serial-ports 3 ${ARGN}
            --forbid "Kernel panic|Attempted to kill|FAIL")
  set_tests_properties(ktest.reboot_end.${name} PROPERTIES LABELS kernel TIMEOUT 120)
endfunction()
foreach(machine pc q35)
  korva_reboot_test(power_off_${machine} --machine ${machine} --smp 2 --machine-end
    --append "earlyprintk=serial ktest=reboot_end reboot_test_end=power_off"
    --expect "^reboot: Power down$")
  korva_reboot_test(restart_${machine} --machine ${machine} --smp 2 --machine-end
    --append "earlyprintk=serial ktest=reboot_end reboot_test_end=restart"
    --expect "^reboot: Restarting system$" --expect "^reboot: machine restart$")
endforeach()
foreach(method k,t,p t p w,p)
  string(REPLACE "," "_" tag ${method})
  korva_reboot_test(restart_method_${tag} --smp 2 --machine-end
    --append "earlyprintk=serial ktest=reboot_end reboot_test_end=restart reboot=${method}"
    --expect "^reboot: Restarting system$")
endforeach()
korva_reboot_test(emergency --smp 2 --machine-end
  --append "earlyprintk=serial ktest=reboot_end reboot_test_end=emergency")
korva_reboot_test(halt --smp 2 --timeout 45 --expect-timeout
  --append "earlyprintk=serial ktest=reboot_end reboot_test_end=halt"
  --expect "^reboot: System halted$")

# Every suite in one boot, as CI runs them: a suite that leans on a fresh
# boot (state left by another suite) fails here.
korva_ktest(all_in_one_boot --long-cmdline
          --append "earlyprintk=serial ktest=${KTEST_WORKING_FILTER}")

# The test image reports a failed assertion and ends with the failure status.
add_test(NAME ktest.failure_turns_red
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 300 --serial-ports 3 --exit-code 1
          --append "earlyprintk=serial ktest=ktest_selfcheck"
          --expect "KTEST: FAIL .*answer" --expect "KTEST: summary: 1 passed, 1 failed")
set_tests_properties(ktest.failure_turns_red PROPERTIES LABELS kernel TIMEOUT 400)

include(${CMAKE_SOURCE_DIR}/tests/system/system-tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/system/entry-tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/system/cpu-tests.cmake)

# QEMU's monitor checks the kernel from outside: its list of processors and
# the timer pin's vector in the I/O APIC must agree with what the kernel
# reports, and the monitor's NMI (on the boot processor's LINT1, the only
# one unmasked) is reported as unknown and the kernel goes on, or panics
# under "unknown_nmi_panic". The timer's pin is taken untested, so that a
# loaded host overrunning the boot's fixed wait cannot move the timer off it.
set(MONITOR_CUE "KTEST: info waiting for the monitor")
add_test(NAME ktest.monitor_nmi.smp4
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 200 --serial-ports 3 --smp 4
          --append "earlyprintk=serial ktest=monitor_nmi no_timer_check"
          --monitor "${MONITOR_CUE}=>info cpus" --monitor "${MONITOR_CUE}=>info pic"
          --monitor "${MONITOR_CUE}=>nmi"
          --compare "online CPUs: [0-9]+, last ([0-9]+)==(?s)CPU #([0-9]+):(?!.*CPU #)"
          --compare "TIMER: vector=(0x[0-9a-f]+) apic1=[0-9]+ pin1=2==pin 2 +0x[0-9a-f]+ dest=[0-9]+ vec=([0-9]+)"
          --expect "Uhhuh. NMI received for unknown reason .* on CPU 0"
          --expect "Dazed and confused, but trying to continue")
# A panic in NMI context prints nothing (consoles write only where they
# may sleep): "panic=1" makes it visible as the restart after a panic
# (status 3).
add_test(NAME ktest.monitor_nmi.unknown_nmi_panic
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 200 --serial-ports 3 --smp 2 --exit-code 3
          --append "earlyprintk=serial ktest=monitor_nmi unknown_nmi_panic panic=1"
          --monitor "${MONITOR_CUE}=>nmi"
          --forbid "KTEST: summary")
set_tests_properties(ktest.monitor_nmi.smp4 ktest.monitor_nmi.unknown_nmi_panic
  PROPERTIES LABELS kernel TIMEOUT 300)

# QEMU's monitor shows the local APIC of CPU 9 as the kernel reads it there.
# The monitor's NMI after the dump tells the kernel the answer is in.
add_test(NAME ktest.monitor_lapic.smp12
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 200 --serial-ports 3 --smp 12 --cpu qemu64
          --append "earlyprintk=serial ktest=monitor_lapic"
          --monitor "${MONITOR_CUE}=>info lapic 9" --monitor "${MONITOR_CUE}=>nmi"
          --compare "CPU 9 APIC ID ([0-9]+)==dumping local APIC state for CPU ([0-9]+)"
          --compare "CPU 9 LVT0 (0x[0-9a-f]{8})==LVT0\\s+(0x[0-9a-f]{8})"
          --compare "CPU 9 .*LVT1 (0x[0-9a-f]{8})==LVT1\\s+(0x[0-9a-f]{8})"
          --compare "CPU 9 .*LVTERR (0x[0-9a-f]{8})==LVTERR\\s+(0x[0-9a-f]{8})"
          --compare "CPU 9 .*SPIV (0x[0-9a-f]{8})==SPIV\\s+(0x[0-9a-f]{8})")
set_tests_properties(ktest.monitor_lapic.smp12 PROPERTIES LABELS kernel TIMEOUT 300)

# Machine checks from the monitor: a corrected error in bank 1 that only the
# poller finds, then an uncorrected one in bank 2 (processor context
# corrupt) that raises the exception and is graded fatal (reported as a fake
# panic, so the run goes on).
add_test(NAME ktest.monitor_mce
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 200 --serial-ports 3
          --append "earlyprintk=serial ktest=monitor_mce"
          --monitor "waiting for a corrected error in bank 1=>mce 0 1 0x9000000000000017 0 0 0"
          --monitor "waiting for an uncorrected error in bank 2=>mce 0 2 0xb200000000000150 0x4 0x1234000 0"
          --expect "mce: \\[Hardware Error\\]: CPU 0: Machine Check Exception: 4 Bank 2: b200000000000150"
          --expect "mce: \\[Hardware Error\\]: Fake kernel panic: ")
set_tests_properties(ktest.monitor_mce PROPERTIES LABELS kernel TIMEOUT 300)

# Real-time and deadline push and pull, the stopper class and migration
# through the stopper on four processors.
add_test(NAME ktest.sched_rt_push.smp4
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120 --serial-ports 3 --smp 4
          --append "earlyprintk=serial ktest=sched_rt_spread,sched_rt_push,sched_dl_push,sched_stop")
set_tests_properties(ktest.sched_rt_push.smp4 PROPERTIES LABELS kernel TIMEOUT 200)

# Balancing across eight processors, and with two of them isolated.
add_test(NAME ktest.sched_balance.smp8
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120 --serial-ports 3 --smp 8
          --append "earlyprintk=serial ktest=sched_domains,sched_balance")
set_tests_properties(ktest.sched_balance.smp8 PROPERTIES LABELS kernel TIMEOUT 200)
add_test(NAME ktest.sched_balance.isolcpus
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120 --serial-ports 3 --smp 8
          --append "earlyprintk=serial isolcpus=2-3 ktest=sched_domains,sched_balance")
set_tests_properties(ktest.sched_balance.isolcpus PROPERTIES LABELS kernel TIMEOUT 200)

# NUMA levels of the domains: two nodes of one package each (2 x 2 x 2,
# distance 21), where the spread is checked once more, and four nodes of
# two CPUs in a ring (neighbours 20 apart, opposite nodes 40).
set(SCHED_NUMA_2NODE)
set(SCHED_NUMA_4NODE)
foreach(n 0 1)
  math(EXPR first "${n} * 4")
  math(EXPR last "${first} + 3")
  list(APPEND SCHED_NUMA_2NODE --qemu=-object --qemu=memory-backend-ram,id=m${n},size=256M
       --qemu=-numa --qemu=node,nodeid=${n},cpus=${first}-${last},memdev=m${n})
endforeach()
foreach(n 0 1 2 3)
  math(EXPR first "${n} * 2")
  math(EXPR last "${first} + 1")
  list(APPEND SCHED_NUMA_4NODE --qemu=-object --qemu=memory-backend-ram,id=m${n},size=128M
       --qemu=-numa --qemu=node,nodeid=${n},cpus=${first}-${last},memdev=m${n})
endforeach()
foreach(d 0,1,20 1,2,20 2,3,20 3,0,20 0,2,40 1,3,40)
  string(REPLACE "," ";" p "${d}")
  list(GET p 0 src)
  list(GET p 1 dst)
  list(GET p 2 val)
  list(APPEND SCHED_NUMA_4NODE --qemu=-numa --qemu=dist,src=${src},dst=${dst},val=${val})
endforeach()
add_test(NAME ktest.sched_numa.2node
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120 --serial-ports 3 -m 512M
          --smp 8,sockets=2,cores=2,threads=2 ${SCHED_NUMA_2NODE}
          --qemu=-numa --qemu=dist,src=0,dst=1,val=21
          --append "earlyprintk=serial ktest=sched_domains,sched_numa,sched_balance")
add_test(NAME ktest.sched_numa.4node
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 120 --serial-ports 3 -m 512M
          --smp 8,sockets=4,cores=2,threads=1 ${SCHED_NUMA_4NODE}
          --append "earlyprintk=serial ktest=sched_domains,sched_numa")
set_tests_properties(ktest.sched_numa.2node ktest.sched_numa.4node PROPERTIES LABELS kernel TIMEOUT 200)

# A real MSI from QEMU's "edu" device, moved between two processors.
korva_ktest(pci_msi.edu --smp 2 --device edu
          --append "earlyprintk=serial ktest=pci_msi")
# MSI-X vectors of QEMU's NVMe controller, spread over two processors.
korva_ktest(pci_msix.nvme --smp 2 --device nvme,serial=korva
          --append "earlyprintk=serial ktest=pci_msix")

# The copy and fill routines on a processor without enhanced rep movsb
# (fast strings only), and with fast strings hidden too (the default forms).
foreach(cfg "qemu64;" "orig;clearcpuid=112,297")
  list(GET cfg 0 tag)
  list(GET cfg 1 opt)
  add_test(NAME ktest.string_variants.${tag}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --cpu qemu64
            --append "earlyprintk=serial ${opt} ktest=string_variants,memcpy_forms,usercopy,memcpy_mcsafe,csum_copy_fault")
  set_tests_properties(ktest.string_variants.${tag} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
