# Host micro-benchmarks: programs built with the rest but never run by ctest.
# Sources are kernel code built for the host (like the host tests) except
# files named *_host.cpp, which are ordinary host code and may use the host
# C library (clocks, files). The kernel library they link is the host-test
# build, so it carries the sanitizers' instrumentation.
function(korva_host_bench name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${KORVA_INCLUDES})
  foreach(src ${ARGN})
    if(src MATCHES "_host\\.cpp$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${name}
        PROPERTIES COMPILE_OPTIONS "-O2;-g;-Wall;-Wextra;-Werror")
      set_source_files_properties(${src} TARGET_DIRECTORY ${name}
        PROPERTIES INCLUDE_DIRECTORIES "")
    else()
      set_source_files_properties(${src} TARGET_DIRECTORY ${name}
        PROPERTIES COMPILE_OPTIONS "${HOST_KERNEL_CXX_FLAGS};-O2")
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE korva_host korva_host_shim ${HOST_SAN} ${KORVA_HOST_LIBS})
endfunction()

korva_host_bench(bench_checksum tools/bench/bench_checksum.cpp tools/bench/bench_clock_host.cpp)
