# Host tests: each portable test file becomes one program, linked with the
# kernel code it exercises built for the host under AddressSanitizer and
# UBSan.

# The image decoders call these libraries; the host links the system's.
list(APPEND KORVA_HOST_LIBS z lz4 lzo2 lzma)

set(HOST_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(HOST_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-builtin
  -O1 -g -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -DKORVA_HOST=1 ${HOST_SAN})

add_library(korva_host STATIC ${HOST_KERNEL_SOURCES} tests/host/shim_kernel_side.cpp
            tests/host/sched_host.cpp tests/host/sched_wake_host.cpp tests/host/mm_host.cpp)
target_include_directories(korva_host PUBLIC ${KORVA_INCLUDES})
target_compile_options(korva_host PRIVATE ${HOST_KERNEL_CXX_FLAGS})

# The host side of the shim may use the host's C library.
add_library(korva_host_shim STATIC tests/host/shim_host_side.cpp tests/host/main.cpp)
target_compile_options(korva_host_shim PRIVATE -O1 -g -Wall -Wextra -Werror ${HOST_SAN})

set(HOST_TEST_PROGRAMS)
foreach(test ${PORTABLE_TESTS})
  get_filename_component(stem ${test} NAME_WE)
  set(exe host_${stem})
  add_executable(${exe} ${test})
  target_compile_options(${exe} PRIVATE ${HOST_KERNEL_CXX_FLAGS})
  target_link_libraries(${exe} PRIVATE -Wl,--whole-archive korva_host -Wl,--no-whole-archive
                        korva_host_shim ${HOST_SAN} pthread ${KORVA_HOST_LIBS})
  add_test(NAME host.${stem} COMMAND ${exe})
  set_tests_properties(host.${stem} PROPERTIES LABELS host TIMEOUT 300)
  list(APPEND HOST_TEST_PROGRAMS ${exe})
endforeach()

# Concurrency tests: the same kernel code under ThreadSanitizer, each host
# thread standing in for one CPU (host_run_cpus).
if(TSAN_TESTS)
  set(HOST_TSAN -fsanitize=thread -fno-omit-frame-pointer)
  set(HOST_TSAN_KERNEL_CXX_FLAGS ${HOST_KERNEL_CXX_FLAGS})
  list(REMOVE_ITEM HOST_TSAN_KERNEL_CXX_FLAGS ${HOST_SAN})
  list(REMOVE_ITEM HOST_TSAN_KERNEL_CXX_FLAGS -O1)
  list(APPEND HOST_TSAN_KERNEL_CXX_FLAGS -O2 -Wno-tsan ${HOST_TSAN})
  add_library(korva_host_tsan STATIC ${HOST_KERNEL_SOURCES} tests/host/shim_kernel_side.cpp
              tests/host/sched_host.cpp tests/host/sched_wake_host.cpp tests/host/mm_host.cpp)
  target_include_directories(korva_host_tsan PUBLIC ${KORVA_INCLUDES})
  target_compile_options(korva_host_tsan PRIVATE ${HOST_TSAN_KERNEL_CXX_FLAGS})
  add_library(korva_host_shim_tsan STATIC tests/host/shim_host_side.cpp tests/host/main.cpp)
  target_compile_options(korva_host_shim_tsan PRIVATE -O1 -g -Wall -Wextra -Werror ${HOST_TSAN})
  foreach(test ${TSAN_TESTS})
    get_filename_component(stem ${test} NAME_WE)
    set(exe host_${stem})
    add_executable(${exe} ${test})
    target_compile_options(${exe} PRIVATE ${HOST_TSAN_KERNEL_CXX_FLAGS})
    target_link_libraries(${exe} PRIVATE -Wl,--whole-archive korva_host_tsan -Wl,--no-whole-archive
                          korva_host_shim_tsan ${HOST_TSAN} pthread ${KORVA_HOST_LIBS})
    add_test(NAME host.${stem} COMMAND ${exe})
    set_tests_properties(host.${stem} PROPERTIES LABELS "host;tsan" TIMEOUT 300
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endforeach()
endif()

# A failing assertion must fail the host program and name the failing case.
add_executable(host_ktest_selfcheck ${KTEST_SELFCHECK})
target_compile_options(host_ktest_selfcheck PRIVATE ${HOST_KERNEL_CXX_FLAGS})
target_link_libraries(host_ktest_selfcheck PRIVATE korva_host korva_host_shim ${HOST_SAN}
                      ${KORVA_HOST_LIBS})
add_test(NAME host.failure_turns_red
  COMMAND sh -c "\"$1\" ktest_selfcheck > \"$2\" 2>&1; status=$?; cat \"$2\"; [ $status -ne 0 ] && grep -q 'KTEST: FAIL .*answer' \"$2\" && grep -q 'KTEST: summary: 1 passed, 1 failed' \"$2\""
          selfcheck $<TARGET_FILE:host_ktest_selfcheck> ${CMAKE_BINARY_DIR}/host_ktest_selfcheck.log)
set_tests_properties(host.failure_turns_red PROPERTIES LABELS host TIMEOUT 60)
# A filter that selects no case fails too: a mistyped suite name is no pass.
add_test(NAME host.unmatched_filter_turns_red
  COMMAND sh -c "\"$1\" no_such_suite > \"$2\" 2>&1; status=$?; cat \"$2\"; [ $status -ne 0 ] && grep -q 'KTEST: FAIL no case matches' \"$2\""
          unmatched $<TARGET_FILE:host_ktest_selfcheck> ${CMAKE_BINARY_DIR}/host_unmatched_filter.log)
set_tests_properties(host.unmatched_filter_turns_red PROPERTIES LABELS host TIMEOUT 60)

# The log ring read back by an independent parser: util-linux dmesg reads a
# dumped read-all rendering of a wrapped ring and must list exactly what the
# test stored.
if(TARGET host_log_ring_test)
  set(DMESG_DIR ${CMAKE_BINARY_DIR}/log_ring_dmesg)
  add_test(NAME host.log_ring_dmesg
    COMMAND sh -c "rm -rf \"$2\" && mkdir -p \"$2\" && KORVA_DMESG_DIR=\"$2\" \"$1\" log_ring >/dev/null && dmesg -F \"$2/dump.txt\" -x > \"$2/got.txt\" && diff \"$2/want.txt\" \"$2/got.txt\""
            dmesg $<TARGET_FILE:host_log_ring_test> ${DMESG_DIR})
  set_tests_properties(host.log_ring_dmesg PROPERTIES LABELS host TIMEOUT 60)
endif()
