# The start-up sequence as a whole: the memory map on both PC machines, the
# first program's arguments, and command lines that must end cleanly or with
# the start-up code's own message.

set(MAP_HEAD "^BIOS-provided physical RAM map:$")
set(MAP_LOW "^BIOS-e820: \\[mem 0x0000000000000000-0x000000000009fbff\\] usable$")
set(PERCPU_LINE "^setup_percpu: NR_CPUS:8192 nr_cpumask_bits:8192 nr_cpu_ids:1 nr_node_ids:1$")
set(REACHED_INIT "^Run /sbin/init as init process$")

# The firmware keeps a little more at the top of low memory on q35.
foreach(machine_top pc:3ffdffff q35:3ffdefff)
  string(REPLACE ":" ";" mt ${machine_top})
  list(GET mt 0 machine)
  list(GET mt 1 top)
  korva_system_test(startup.memory_map_${machine} -m 1G --qemu=-machine --qemu=${machine}
    --append "earlyprintk=serial"
    --expect ${MAP_HEAD} --expect ${MAP_LOW}
    --expect "^BIOS-e820: \\[mem 0x0000000000100000-0x00000000${top}\\] usable$"
    --expect ${PERCPU_LINE} --expect ${REACHED_INIT}
    --forbid "WARNING" --forbid "cut here")
endforeach()

# What the first program would get: the words after "init=", and everything
# after "--" as arguments.
korva_system_test(startup.init_arguments
  --append "earlyprintk=serial a init=/bin/sh foo v=1 -- x y=z"
  --expect "^Run /bin/sh as init process$"
  --expect "^  with argument: /bin/sh$" --expect "^  with argument: foo$"
  --expect "^  with argument: x$" --expect "^  with argument: y=z$"
  --expect "^  with environment: v=1$" --forbid "with argument: a$")

# With the delay loop's value given, nothing is measured.
korva_system_test(startup.preset_lpj --append "earlyprintk=serial lpj=4000000"
  --expect "^Calibrating delay loop \\(skipped\\) preset value.. 2000.00 BogoMIPS \\(lpj=4000000\\)$")

# Hostile command lines: each ends the start-up normally or with the
# message its option's code gives, never with a hang or a triple fault.
korva_system_test(startup.hostile_empty --append= --silent)
string(REPEAT "z " 1100 MANY_WORDS)
korva_system_test(startup.hostile_long_words --long-cmdline --append "earlyprintk=serial panic=-1 ${MANY_WORDS}"
  --expect "Too many boot init vars at `z'" --exit-code 3)
korva_system_test(startup.hostile_unbalanced_quote
  --append "earlyprintk=serial a=\"b c init=\"/x" --expect ${REACHED_INIT})
korva_system_test(startup.hostile_only_dashes --append "earlyprintk=serial --"
  --expect ${REACHED_INIT})
foreach(bad "mem=0" "mem=junk" "loglevel=x")
  string(REGEX REPLACE "=.*" "" opt ${bad})
  string(REGEX REPLACE "[^a-z0-9]" "_" name ${bad})
  korva_system_test(startup.hostile_${name} --append "earlyprintk=serial ${bad}"
    --expect "^Malformed early option '${opt}'$" --expect ${REACHED_INIT})
endforeach()
korva_system_test(startup.hostile_memmap_items
  --append "earlyprintk=serial memmap=junk,4K%0x100000-1+2x,@0x1000,64K$0x200000"
  --expect "^user-defined physical RAM map:$"
  --expect "^user: \\[mem 0x0000000000200000-0x000000000020ffff\\] reserved$"
  --expect ${REACHED_INIT})
# These panics come before "panic=" is read, so the machine stays stopped.
add_test(NAME system.startup.hostile_memmap_exactmap_alone
  COMMAND ${QEMU_RUN} ${PROD_IMAGE} --expect-timeout --timeout 8
          --append "earlyprintk=serial memmap=exactmap"
          --expect "Invalid user supplied memory map" --forbid "double fault|early exception")
korva_system_test(startup.mem_limit --append "earlyprintk=serial mem=64M"
  --expect "^user: \\[mem 0x0000000000100000-0x0000000003ffffff\\] usable$"
  --expect ${REACHED_INIT})

# A blacklisted start-up function is neither called nor traced; the other
# names in the list do not disturb the rest.
korva_ktest_variant(startup.initcall_blacklist ${TEST_IMAGE}
  --append "earlyprintk=serial ktest=initcall initcall_blacklist=no_such_fn,ic_blacklisted"
  --forbid "KTEST: case initcall.blacklisted_entry_not_called SKIP")

# No free RAM below 1 MiB: set-up says so and start-up stops when the early
# initcalls would fill the trampoline.
korva_system_test(startup.no_trampoline_memory
  --append "earlyprintk=serial panic=-1 memmap=636K%0-1+2"
  --expect "^No sub-1M memory is available for the trampoline$"
  --expect "Real mode trampoline was not allocated" --forbid ${REACHED_INIT} --exit-code 3)

# An initial RAM disk of half the mapped memory or more is refused.
set(BIG_INITRD ${CMAKE_BINARY_DIR}/initrd-33m.img)
if(NOT EXISTS ${BIG_INITRD})
  execute_process(COMMAND truncate -s 33M ${BIG_INITRD})
endif()
add_test(NAME system.startup.initrd_too_large
  COMMAND ${QEMU_RUN} ${PROD_IMAGE} --expect-timeout --timeout 8 -m 64M --initrd ${BIG_INITRD}
          --append "earlyprintk=serial"
          --expect "initrd too large to handle, disabling initrd \\(34603008 needed, 33488896 available\\)"
          --forbid "double fault|early exception")
set_tests_properties(system.startup.hostile_memmap_exactmap_alone system.startup.initrd_too_large
  PROPERTIES LABELS system TIMEOUT 60)
korva_system_test(startup.initrd_in_place -m 256M --initrd ${BIG_INITRD}
  --append "earlyprintk=serial"
  --expect "^RAMDISK: \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]$" --expect ${REACHED_INIT})

# Start-up options that must be taken whole, ignored without harm or
# refused with the early-option message, as one table. Each row: name ~
# QEMU options ~ command line ~ then "+regex" for a line that must appear
# and "-regex" for one that must not. Every run must end cleanly.
set(ACPI_OPTION_GONE "-with (argument|environment): (acpi|pci)")
set(STARTUP_OPTION_TABLE
  "memmap_0~--smp 1~memmap=0~+${REACHED_INIT}~-^user-defined physical RAM map:$"
  "acpi_rsdt~--machine q35 --smp 2~acpi=rsdt~+^smp: Brought up 1 node, 2 CPUs$~+${REACHED_INIT}~-^Malformed early option"
  "acpi_copy_dsdt~--smp 1~acpi=copy_dsdt~+${REACHED_INIT}~-^Malformed early option~${ACPI_OPTION_GONE}"
  "acpi_nocmcff~--smp 1~acpi=nocmcff~+${REACHED_INIT}~-^Malformed early option~${ACPI_OPTION_GONE}"
  "acpi_junk~--smp 1~acpi=junk~+^Malformed early option 'acpi'$~+${REACHED_INIT}"
  "acpi_sci_level~--smp 1~acpi_sci=level~+${REACHED_INIT}~-^Malformed early option~${ACPI_OPTION_GONE}"
  "acpi_skip_timer_override~--smp 1~acpi_skip_timer_override~+^ACPI: BIOS IRQ0 override ignored.$~+${REACHED_INIT}~${ACPI_OPTION_GONE}"
  "acpi_use_timer_override~--smp 1~acpi_use_timer_override~+${REACHED_INIT}~${ACPI_OPTION_GONE}"
  "pci_noacpi~--smp 1~pci=noacpi~+${REACHED_INIT}~${ACPI_OPTION_GONE}"
  "initcall_blacklist_two~--smp 1~initcall_blacklist=p,q~+^  with environment: initcall_blacklist=p,q$~+${REACHED_INIT}")
foreach(row ${STARTUP_OPTION_TABLE})
  string(REPLACE "~" ";" cols "${row}")
  list(POP_FRONT cols name qemu cmdline)
  string(REPLACE " " ";" qemu "${qemu}")
  set(checks)
  foreach(c ${cols})
    string(SUBSTRING "${c}" 0 1 kind)
    string(SUBSTRING "${c}" 1 -1 re)
    if(kind STREQUAL "+")
      list(APPEND checks --expect "${re}")
    else()
      list(APPEND checks --forbid "${re}")
    endif()
  endforeach()
  korva_system_test(startup.option_${name} ${qemu} --append "earlyprintk=serial ${cmdline}" ${checks})
endforeach()

# "crashkernel=": each row is memory ~ command-line value ~ the line that must
# appear. Where a region is reserved, the RAM figure it reports is judged
# against the memory QEMU gives.
set(CRASHKERNEL_TABLE
  "plain~512M~crashkernel=64M~^Reserving 64MB of memory at 432MB for crashkernel \\(System RAM: 511MB\\)$"
  "ranged_small~512M~crashkernel=256M-1G:64M,1G-:128M~^Reserving 64MB of memory at 432MB for crashkernel"
  "ranged_large~2G~crashkernel=256M-1G:64M,1G-:128M~^Reserving 128MB of memory at 768MB for crashkernel"
  "fixed_base~512M~crashkernel=32M@256M~^Reserving 32MB of memory at 256MB for crashkernel"
  "base_in_use~512M~crashkernel=16M@16M~^crashkernel reservation failed - memory is in use.$"
  "too_large~512M~crashkernel=900M~^crashkernel reservation failed - No suitable area found.$"
  "high_low~5G~crashkernel=64M,high~^Reserving 256MB of low memory at [0-9]+MB for crashkernel \\(System low RAM: 3071MB\\)$")
foreach(row ${CRASHKERNEL_TABLE})
  string(REPLACE "~" ";" cols "${row}")
  list(GET cols 0 name)
  list(GET cols 1 mem)
  list(GET cols 2 value)
  list(GET cols 3 line)
  set(checks --expect "${line}" --expect ${REACHED_INIT})
  if(line MATCHES "^\\^Reserving")
    list(APPEND checks --monitor "^Korva version=>info memory_size_summary"
      --compare-memory "for crashkernel \\(System RAM: ([0-9]+)(M)B\\)$==^base memory: ([0-9]+)$")
  endif()
  korva_system_test(startup.crashkernel_${name} --smp 1 -m ${mem} --append "earlyprintk=serial ${value}"
    ${checks})
endforeach()
