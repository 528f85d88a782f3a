# Host-only check of the x86 instruction decoder against objdump on real
# binaries and on assembled 32- and 16-bit code. Not portable: it needs
# binutils and the binaries found on the build machine.

# The decoder is built like the host tests' kernel code; the driver is an
# ordinary host program that never sees the project's headers.
add_library(insn_check_decoder STATIC tools/insn-check/decode_length.cpp
            arch/x86/lib/insn.cpp arch/x86/lib/inat.cpp)
target_include_directories(insn_check_decoder PRIVATE ${KORVA_INCLUDES})
target_compile_options(insn_check_decoder PRIVATE ${HOST_KERNEL_CXX_FLAGS})
add_executable(insn_check tools/insn-check/insn_check.cpp)
target_compile_options(insn_check PRIVATE -O1 -g -Wall -Wextra -Werror ${HOST_SAN})
target_link_libraries(insn_check PRIVATE insn_check_decoder ${HOST_SAN})

set(INSN_CHECK_DIR ${CMAKE_BINARY_DIR}/insn-check)
foreach(bits 64 32 16)
  set(obj ${INSN_CHECK_DIR}/forms${bits}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${INSN_CHECK_DIR}
    COMMAND as $<IF:$<STREQUAL:${bits},64>,--64,--32> -o ${obj} ${CMAKE_SOURCE_DIR}/tools/insn-check/forms${bits}.s
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/insn-check/forms${bits}.s)
  list(APPEND INSN_CHECK_OBJS ${obj})
endforeach()
add_custom_target(insn_check_forms ALL DEPENDS ${INSN_CHECK_OBJS})

function(insn_check_test name bits file)
  add_test(NAME insn-check.${name} COMMAND insn_check ${bits} ${file} ${ARGN})
  set_tests_properties(insn-check.${name} PROPERTIES LABELS host TIMEOUT 120 SKIP_RETURN_CODE 77)
endfunction()

insn_check_test(bash 64 /bin/bash)
insn_check_test(busybox 64 ${CMAKE_BINARY_DIR}/userland/bin/busybox)
insn_check_test(qemu 64 /usr/bin/qemu-system-x86_64)
insn_check_test(valgrind32 32 /usr/libexec/valgrind/memcheck-x86-linux)
insn_check_test(forms64 64 ${INSN_CHECK_DIR}/forms64.o)
insn_check_test(forms32 32 ${INSN_CHECK_DIR}/forms32.o)
insn_check_test(forms16 16 ${INSN_CHECK_DIR}/forms16.o i8086)
