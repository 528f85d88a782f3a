# Compressed inputs for the image-decoder tests, made at build time by the
# real tools and embedded into the host test and the test image.
set(DECOMPRESS_FIXTURE_DIR ${CMAKE_BINARY_DIR}/decompress-fixtures)
set(DECOMPRESS_FIXTURES_S ${DECOMPRESS_FIXTURE_DIR}/fixtures.S)
add_custom_command(OUTPUT ${DECOMPRESS_FIXTURES_S}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make-decompress-fixtures ${DECOMPRESS_FIXTURE_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-decompress-fixtures VERBATIM)
set_source_files_properties(${DECOMPRESS_FIXTURES_S} PROPERTIES GENERATED TRUE)

foreach(t host_decompress_test host_earlycpio_test)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${DECOMPRESS_FIXTURES_S})
  endif()
endforeach()
target_sources(ktest_kernel_objs PRIVATE ${DECOMPRESS_FIXTURES_S})
