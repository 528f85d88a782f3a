# The kernel images: vmkorva (production) and vmkorva-test (with the test
# suites), each wrapped with the loader stage into a bootable ELF.

file(RELATIVE_PATH KORVA_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" KORVA_SOURCE_FROM_BUILD "${KORVA_SOURCE_FROM_BUILD}")
set(KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -mcmodel=kernel -mgeneral-regs-only -mpreferred-stack-boundary=3
  -fno-pic -fno-pie -fno-stack-protector -fno-omit-frame-pointer -fno-optimize-sibling-calls
  -fno-strict-aliasing -fno-delete-null-pointer-checks -fno-common -fcf-protection=none
  -fno-jump-tables -fno-builtin --param=min-pagesize=0
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -DKORVA_KERNEL=1 -DKORVA_RELEASE="${PROJECT_VERSION}"
  # Reports name files relative to the tree, wherever it was built; the
  # compiler cache may hand the compiler paths relative to the build folder.
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/= -fmacro-prefix-map=${KORVA_SOURCE_FROM_BUILD}/=)
set(KERNEL_ASM_FLAGS -D__ASSEMBLER__ -nostdinc -fno-pic)

function(korva_kernel_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${KORVA_INCLUDES})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${KERNEL_ASM_FLAGS}>)
endfunction()

korva_kernel_objects(kernel_objs ${KERNEL_SOURCES})
korva_kernel_objects(ktest_kernel_objs ${KTEST_FRAMEWORK_SOURCES} ${PORTABLE_TESTS} ${KERNEL_ONLY_TESTS}
                     ${KTEST_SELFCHECK})

set(KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/x86/kernel/vmkorva.lds)
set(KERNEL_LINK_FLAGS -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,max-page-size=4096
    -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments -Wl,-T,${KERNEL_LDS})

# Loader stage: identity-mapped code below 16 MiB.
set(LOADER_CXX_FLAGS -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -mno-red-zone -mgeneral-regs-only
  -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none --param=min-pagesize=0 -O2 -g -Wall -Wextra -Werror)
add_library(loader_objs OBJECT arch/x86/boot/pvh/pvh_entry.S arch/x86/boot/pvh/pvh_loader.cpp)
target_include_directories(loader_objs PRIVATE ${KORVA_INCLUDES})
target_compile_options(loader_objs PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${LOADER_CXX_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:${KERNEL_ASM_FLAGS}>)

function(korva_boot_image boot bin load)
  set(blob ${CMAKE_BINARY_DIR}/${boot}-blob.S)
  file(WRITE ${blob} ".section .kernel_image, \"a\"\n.incbin \"${bin}\"\n")
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS ${bin})
  add_executable(${boot} ${blob} $<TARGET_OBJECTS:loader_objs>)
  # The loader checks that RAM holds the image's whole memory range.
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS "${bin};${bin}.ld")
  set_target_properties(${boot} PROPERTIES LINKER_LANGUAGE CXX
    LINK_DEPENDS "${CMAKE_SOURCE_DIR}/arch/x86/boot/pvh/loader.lds;${bin}.ld")
  target_link_options(${boot} PRIVATE -nostdlib -static -no-pie -Wl,--build-id=none
    -Wl,-z,max-page-size=4096 -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments
    -Wl,--defsym=__kernel_load=${load}
    -Wl,-T,${CMAKE_SOURCE_DIR}/arch/x86/boot/pvh/loader.lds ${bin}.ld)
endfunction()

# The symbol table is linked in by further passes: the first links none,
# a table generated from it moves every later section, and a table generated
# from the second pass (of the same size) gives the final addresses.
function(korva_kernel_link target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${KERNEL_LDS} LINKER_LANGUAGE CXX)
  target_link_options(${target} PRIVATE ${KERNEL_LINK_FLAGS})
endfunction()

function(korva_image name)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-kallsyms)
  set(prev ${name}.nosyms)
  korva_kernel_link(${prev} ${ARGN})
  foreach(pass 1 2)
    set(table ${CMAKE_BINARY_DIR}/${name}.kallsyms${pass}.S)
    add_custom_command(OUTPUT ${table}
      COMMAND ${Python3_EXECUTABLE} ${gen} $<TARGET_FILE:${prev}> ${table}
      DEPENDS ${prev} ${gen})
    if(pass EQUAL 1)
      set(prev ${name}.syms1)
      korva_kernel_link(${prev} ${ARGN} ${table})
    else()
      korva_kernel_link(${name} ${ARGN} ${table})
    endif()
  endforeach()
  # Raw image for the loader, then the bootable ELF around it.
  set(bin ${CMAKE_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${bin} ${bin}.ld
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${bin}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/image-memsize $<TARGET_FILE:${name}> ${bin}.ld
    DEPENDS ${name} ${CMAKE_SOURCE_DIR}/tools/image-memsize)
  korva_boot_image(${name}-boot ${bin} 0x1000000)
endfunction()

# zlib, LZ4, LZO and liblzma from the distribution's static archives: the
# members the image decoders reach, partially linked into one object. Their
# constructors move to a section the image runs itself (lib/decompress_runtime.cpp).
set(DECOMPRESS_LIB_ENTRIES inflateInit2_ inflate inflateEnd crc32 LZ4_decompress_safe
    lzo1x_decompress_safe lzma_stream_decoder lzma_code lzma_end)
set(DECOMPRESS_LIB_ARCHIVES)
foreach(lib z lz4 lzo2 lzma)
  find_library(KORVA_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
  list(APPEND DECOMPRESS_LIB_ARCHIVES ${KORVA_STATIC_${lib}})
endforeach()
list(TRANSFORM DECOMPRESS_LIB_ENTRIES PREPEND "-u" OUTPUT_VARIABLE undefs)
set(DECOMPRESS_LIBS_OBJ ${CMAKE_BINARY_DIR}/decompress_libs.o)
add_custom_command(OUTPUT ${DECOMPRESS_LIBS_OBJ}
  COMMAND ${CMAKE_LINKER} -r --gc-sections ${undefs} -o ${DECOMPRESS_LIBS_OBJ}.part
          --start-group ${DECOMPRESS_LIB_ARCHIVES} --end-group
  COMMAND ${CMAKE_OBJCOPY} --rename-section .init_array=decompress_lib_ctors
          ${DECOMPRESS_LIBS_OBJ}.part ${DECOMPRESS_LIBS_OBJ}
  DEPENDS ${DECOMPRESS_LIB_ARCHIVES} VERBATIM)


korva_image(vmkorva $<TARGET_OBJECTS:kernel_objs> ${DECOMPRESS_LIBS_OBJ})
korva_image(vmkorva-test $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:ktest_kernel_objs>
            ${DECOMPRESS_LIBS_OBJ})

# The test image also loaded 2 MiB and 1 MiB away from 16 MiB: the first must
# run relocated, the second must refuse to start.
korva_boot_image(vmkorva-test-boot-reloc2m ${CMAKE_BINARY_DIR}/vmkorva-test.bin 0x1200000)
korva_boot_image(vmkorva-test-boot-reloc1m ${CMAKE_BINARY_DIR}/vmkorva-test.bin 0x1100000)
