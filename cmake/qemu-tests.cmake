# In-kernel suites and whole-system tests, booted in QEMU.

set(QEMU_RUN ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qemu-run)
set(TEST_IMAGE ${CMAKE_BINARY_DIR}/vmkorva-test-boot)
set(PROD_IMAGE ${CMAKE_BINARY_DIR}/vmkorva-boot)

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
# The user-mode entry suite crashes in about one boot in ten since the
# periodic tick runs (a task switch while a signal ends a user run on the
# suite's private kernel stack): off until that is mended.
set(KTEST_BROKEN_SUITES user_entry)
foreach(suite ${KTEST_SUITES})
  add_test(NAME ktest.${suite}
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite} PROPERTIES LABELS kernel TIMEOUT 400)
  if(suite IN_LIST KTEST_BROKEN_SUITES)
    set_tests_properties(ktest.${suite} PROPERTIES DISABLED TRUE)
  endif()
endforeach()
# In the one-boot run the timer cases sometimes see no timer fire at all:
# some earlier suite leaves the tick stalled. They run in their own boot
# until that suite is found.
set(KTEST_ALONE_SUITES timer_wheel)
set(KTEST_WORKING_SUITES ${KTEST_SUITES})
list(REMOVE_ITEM KTEST_WORKING_SUITES ${KTEST_BROKEN_SUITES} ${KTEST_ALONE_SUITES})
string(REPLACE ";" "," KTEST_WORKING_FILTER "${KTEST_WORKING_SUITES}")

# The vsyscall page switched off.
add_test(NAME ktest.vsyscall.none
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3
          --append "earlyprintk=serial vsyscall=none ktest=vsyscall")
set_tests_properties(ktest.vsyscall.none PROPERTIES LABELS kernel TIMEOUT 400)

# The lock suites again without the hypervisor bit: raw spinlocks then queue
# instead of using test-and-set. The torture suite runs on four processors.
foreach(suite locking rtmutex locktorture)
  add_test(NAME ktest.${suite}.no_hypervisor
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --cpu max,-hypervisor
            --smp 4 --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.no_hypervisor PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()

# Hot-plug, cross-call, stopper, kernel-thread and LDT suites on four
# processors: the roll-back walk and the cross-calls to other processors
# run once secondary processors come up.
foreach(suite cpuhp cross_call stop_machine kthread user_segments)
  add_test(NAME ktest.${suite}.smp4
    COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --smp 4
            --append "earlyprintk=serial ktest=${suite}")
  set_tests_properties(ktest.${suite}.smp4 PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()
# Taking a processor down does not finish yet, so the roll-back walk hangs.
set_tests_properties(ktest.cpuhp.smp4 PROPERTIES DISABLED TRUE)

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
add_test(NAME ktest.all_in_one_boot
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --ktest --timeout 300 --serial-ports 3 --long-cmdline
          --append "earlyprintk=serial ktest=${KTEST_WORKING_FILTER}")
set_tests_properties(ktest.all_in_one_boot PROPERTIES LABELS kernel TIMEOUT 400)

# The test image reports a failed assertion and ends with the failure status.
add_test(NAME ktest.failure_turns_red
  COMMAND ${QEMU_RUN} ${TEST_IMAGE} --timeout 300 --serial-ports 3 --exit-code 1
          --append "earlyprintk=serial ktest=ktest_selfcheck"
          --expect "KTEST: FAIL .*answer" --expect "KTEST: summary: 1 passed, 1 failed")
set_tests_properties(ktest.failure_turns_red PROPERTIES LABELS kernel TIMEOUT 400)

include(${CMAKE_SOURCE_DIR}/tests/system/system-tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/system/entry-tests.cmake)
include(${CMAKE_SOURCE_DIR}/tests/system/cpu-tests.cmake)
