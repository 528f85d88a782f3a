# Boot options of the kernel services that must never stop the machine:
# each case ends start-up cleanly and prints what its option's code says.
set(REACHED_INIT_LINE "Run /sbin/init as init process$")

# A profiling shift wider than the kernel text leaves no counter: refused,
# and start-up goes on. A shift that leaves counters keeps profiling on.
foreach(case "23:23" "100:63" "schedule,40:40")
  string(REPLACE ":" ";" c ${case})
  list(GET c 0 value)
  list(GET c 1 shift)
  string(REGEX REPLACE "[^a-z0-9]" "_" name ${value})
  korva_system_test(services.profile_${name} --append "earlyprintk=serial profile=${value}"
    --expect "profile: shift ${shift} leaves no counter for the kernel text, profiling off$"
    --expect ${REACHED_INIT_LINE})
endforeach()
korva_system_test(services.profile_sleep --append "earlyprintk=serial profile=sleep,2"
  --expect "kernel profiling enabled schedstats, disable via kernel.sched_schedstats.$"
  --expect "kernel sleep profiling enabled \\(shift: 2\\)$"
  --forbid "leaves no counter" --expect ${REACHED_INIT_LINE})

# A log ring larger than the machine keeps the static ring.
korva_system_test(services.log_buf_len_too_large -m 256M
  --append "earlyprintk=serial log_buf_len=1G"
  --expect "log_buf_len: 1073741824 bytes not available$"
  --forbid "Kernel panic" --expect ${REACHED_INIT_LINE})

# Full-dynticks processors are left out of the lock-up detector.
korva_system_test(services.watchdog_nohz_full --smp 4
  --append "earlyprintk=serial nohz_full=1-3"
  --expect "watchdog: Disabling watchdog on nohz_full cores by default$"
  --expect ${REACHED_INIT_LINE})
korva_system_test(services.watchdog_all_cores --smp 2 --append "earlyprintk=serial"
  --forbid "Disabling watchdog on nohz_full" --expect ${REACHED_INIT_LINE})
